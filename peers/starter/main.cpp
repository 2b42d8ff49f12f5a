// Corv_starter: runs one step for the startd. The order comes as one XDR
// record on standard input; the outcome goes to standard output, one line
// each (docs/startd.md). A task order after it makes it run a task of the
// running step instead, with its output on standard output.
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "Starter.h"
#include "StarterOrder.h"
#include "config/ConfigReader.h"
#include "config/CvConfig.h"
#include "config/Machine.h"
#include "sdo/CvStream.h"
#include "util/FileDesc.h"

int main(int argc, char** argv) {
    // The kill request arrives as SIGTERM; it is blocked before any thread
    // starts, so that only the library's signal thread takes it.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    StarterOrder order;
    TaskOrder task;
    bool is_task = false;
    {
        FileDesc in(dup(0));
        CvStream stream(&in, XDR_DECODE);
        stream.set_timeout(60000);
        if (!order.route(stream)) {
            std::printf("%s the order could not be read\n", STARTER_REJECTED);
            return 1;
        }
        // A step's order is alone on the pipe; a task's follows it.
        is_task = stream.skiprecord() && task.route(stream);
    }
    // The step's environment names the cluster's communication directory
    // and startd port.
    string path = CvConfig::config_file_path();
    ConfigErrors errors;
    if (!CvConfig::load_configuration(path, errors)) {
        std::printf("%s cannot read the configuration %s\n", STARTER_REJECTED, path.data());
        Machine::clear_machine_table();
        return 1;
    }
    std::fflush(stdout);
    int rc = 0;
    {
        Starter starter(order);
        if (!is_task)
            rc = starter.run(1);
        else if (task.kind == TaskOrder::SSHD)
            rc = starter.runSshd(1);
        else
            rc = starter.runTask(task.command.data(), 1);
    }
    CvConfig::clear_configuration();
    Machine::clear_machine_table();
    return rc;
}
