// Feeds arbitrary peer records to the central manager's report decoders:
// the job-state reports a schedd sends and the other reports into the
// central manager. The first byte picks the decoder, the rest is the
// record. No input may crash, leak or hang one; without a daemon no step
// is found and a report is only decoded and answered.
//
// The migration order and update have selector bytes of their own at the
// top of the byte range; every other byte picks from the report table as
// it always did, so a corpus gathered before keeps its meaning.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "machines/cmMachine.h"

#include "inbound/HeartbeatStatus.h"
#include "inbound/JobStateReports.h"
#include "inbound/MachineRequests.h"
#include "inbound/MigrateOrderInboundTransaction.h"
#include "inbound/MigrateUpdateInboundTransaction.h"
#include "inbound/ScheddRequests.h"
#include "sdo/CvStream.h"
#include "util/Printer.h"

namespace {

template <class Report>
void feed(const uint8_t* data, size_t size) {
    CvStream in(data, size);
    in.set_string_limit(1 << 16);
    Report report(in, nullptr);
    report.do_command();
}

// A heartbeat buffer as the local transaction applies it.
void heartbeat_buffer(const uint8_t* data, size_t size) {
    auto* origin = new cmMachine;
    origin->get_ref(nullptr);
    origin->name = "origin";
    datum record{static_cast<char*>(std::malloc(size ? size : 1)), static_cast<int>(size)};
    if (size) std::memcpy(record.dptr, data, size);
    HeartbeatStatusLocalTransaction apply(origin, record);
    apply.do_command();
    origin->rel_ref(nullptr);
}

using Feeder = void (*)(const uint8_t*, size_t);
const Feeder kDecoders[] = {
    feed<JobStartingInboundTransaction>, feed<JobStartedCommand>, feed<JobCompletedCommand>,
    feed<JobRemovedCommand>,             feed<JobVacatedCommand>, feed<JobRejectedCommand>,
    feed<HeartbeatStatusInboundTransaction>, feed<ForwardStartdInfoInboundTransaction>,
    feed<DrainClassInboundTransaction>,      feed<ResumeClassInboundTransaction>,
    feed<DaemonInfoInboundTransaction>,      feed<CleanMachCommand>,
    heartbeat_buffer,
    feed<QzBlockEventListenerInboundTransaction>, feed<SendFairShareDataInboundTransaction>,
    feed<MoveSpoolJobsInboundTransaction>,        feed<ReservationSyncInboundTransaction>,
    feed<JobPreemptedInboundTransaction>,         feed<JobResumedInboundTransaction>,
};

constexpr uint8_t kMigrateOrderSelector = 0xfe;
constexpr uint8_t kMigrateUpdateSelector = 0xff;

Feeder decoder_for(uint8_t selector) {
    if (selector == kMigrateOrderSelector) return feed<CmMigrateOrderInboundTransaction>;
    if (selector == kMigrateUpdateSelector) return feed<CmMigrateUpdateInboundTransaction>;
    return kDecoders[selector % (sizeof kDecoders / sizeof kDecoders[0])];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = (Printer::disablePrint(), true);
    (void)quiet;
    if (size == 0) return 0;
    decoder_for(data[0])(data + 1, size - 1);
    return 0;
}
