#include "Scheduler.h"

#include "NotYetBuilt.h"

namespace {

NotYetBuilt scheduling_domains{"Scheduler::scheduler_init: the scheduling domains"};
NotYetBuilt dispatching{"Scheduler::do_dispatching: the dispatching cycle"};

}  // namespace

void Scheduler::scheduler_init() { note_not_yet_built(scheduling_domains); }

int Scheduler::do_dispatching() {
    note_not_yet_built(dispatching);
    return -1;
}
