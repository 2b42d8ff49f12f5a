// Feeds arbitrary peer records to the central manager's job-list reader:
// what a schedd sends with new jobs, a recurring job or its answer to a
// resend of all jobs (the first byte picks which). No input may crash, leak
// or hang it. node1 is a machine of the table, so jobs that name it are
// read whole and looked up in the job tree.
#include <cstddef>
#include <cstdint>

#include "daemon/cm.h"
#include "steps/cmJob.h"
#include "config/Machine.h"
#include "sdo/CvStream.h"
#include "util/Printer.h"

namespace {
cm* daemonForFuzzing() {
    static cm* daemon = [] {
        Printer::disablePrint();
        auto* d = new cm;
        return d;
    }();
    // kept, with its reference, for the life of the process
    static Machine* node1 = Machine::get_machine("node1");
    (void)node1;
    return daemon;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    cm* daemon = daemonForFuzzing();
    if (size < 1) return 0;
    static const int codes[] = {JobNewCmd, RecurringJobArrivedCmd, SendAllJobsCmd};
    const int tx = codes[data[0] % 3];
    CvStream in(data + 1, size - 1);
    in.set_string_limit(1 << 16);
    in.set_vector_limit(1 << 12);
    Vector<cmJob*> jobs(0, 5);
    daemon->receive_steps(in, &jobs, tx, nullptr);
    for (int i = 0; i < jobs.size(); ++i) jobs[i]->rel_ref(nullptr);
    return 0;
}
