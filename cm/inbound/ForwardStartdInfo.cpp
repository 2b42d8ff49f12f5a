#include "ForwardStartdInfo.h"

#include <cstdlib>

#include "config/CvMachineGroup.h"
#include "config/StartdReport.h"
#include "sdo/CvStream.h"
#include "process/InboundTransAction.h"
#include "thread/Thread.h"
#include "machines/cmMachine.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

// ---- the work item ----

ForwardStartdInfoWorkItem::ForwardStartdInfoWorkItem(cmMachine* machine, datum* report) : cm_machine(machine) {
    if (!machine) dprintfx(D_ALWAYS, "ForwardStartdInfoWorkItem received a NULL cmMachine pointer.\n");
    if (!report) dprintfx(D_ALWAYS, "ForwardStartdInfoWorkItem received a NULL datum pointer.\n");
    if (report) {
        data = *report;
        report->dptr = nullptr;
        report->dsize = 0;
    }
    if (cm_machine) cm_machine->get_ref(__PRETTY_FUNCTION__);
}

ForwardStartdInfoWorkItem::~ForwardStartdInfoWorkItem() {
    std::free(data.dptr);
    if (cm_machine) cm_machine->rel_ref(__PRETTY_FUNCTION__);
}

namespace {

// The stand-in transaction under which a forwarded record is decoded, so
// that the machines it carries know they hold a startd report.
class ForwardStartdInfoInboundTransaction : public InboundTransAction {
public:
    ForwardStartdInfoInboundTransaction(CvStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    void do_command() override {}
};

// The thread's transaction is the stand-in while it lives.
class AsThreadTransaction {
public:
    explicit AsThreadTransaction(TransAction* t) : thread(Thread::getThread()), previous(thread->transaction()) {
        thread->setTransaction(t);
    }
    ~AsThreadTransaction() { thread->setTransaction(previous); }
    AsThreadTransaction(const AsThreadTransaction&) = delete;
    AsThreadTransaction& operator=(const AsThreadTransaction&) = delete;

private:
    Thread* thread;
    TransAction* previous;
};

// One group's record into `group` under the group's write lock.
bool decodeInto(CvMachineGroup* group, CvStream& stream, const string& name) {
    lockMachineGroupWrite(group->groupLock(), group, __PRETTY_FUNCTION__, __LINE__);
    const int ok = startd_report::decodeGroupRecord(stream);
    unlockMachineGroup(group->groupLock(), group, __PRETTY_FUNCTION__, __LINE__);
    if (!ok) dprintfx(D_ALWAYS, "Unable to decode machine group %s.\n", name.data());
    return ok != 0;
}

void decodeGroups(CvStream& stream) {
    for (;;) {
        string name;
        if (!stream.route(name)) {
            dprintfx(D_ALWAYS, "Unable to decode machine group name.\n");
            return;
        }
        if (name == startd_report::kEnd) return;
        CvConfig* found = CvConfig::find_stanza(name, CV_MachineGroupType);
        auto* group = dynamic_cast<CvMachineGroup*>(found);
        if (found && !group) found->rel_ref(__PRETTY_FUNCTION__);
        dprintfx(D_MACHINE, "Receiving machine group %s.\n", name.data());
        if (!group) {
            dprintfx(D_ALWAYS, "ForwardStartdInfo: machine group %s not found.\n", name.data());
            group = new CvMachineGroup;
            group->get_ref(__PRETTY_FUNCTION__);
        }
        const bool ok = decodeInto(group, stream, name);
        group->rel_ref(__PRETTY_FUNCTION__);
        if (!ok) return;
    }
}

}  // namespace

// The record is read on a stream of its own bytes, under a stand-in
// transaction whose route word names the forwarded startd information.
ResultItem* ForwardStartdInfoWorkItem::do_work() {
    if (!cm_machine || !data.dptr) return nullptr;
    CvStream stream(data.dptr, data.dsize);
    stream.set_route_flag(kForwardStartdInfoRoute);
    auto* transaction = new ForwardStartdInfoInboundTransaction(stream, nullptr);
    transaction->get_ref(__PRETTY_FUNCTION__);
    {
        AsThreadTransaction current(transaction);
        decodeGroups(stream);
    }
    transaction->rel_ref(__PRETTY_FUNCTION__);
    std::free(data.dptr);
    data = datum{nullptr, 0};
    return nullptr;
}
