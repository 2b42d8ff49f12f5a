#include "ForwardStartdInfo.h"

#include <cstdlib>

#include "config/CvMachineGroup.h"
#include "config/StartdReport.h"
#include "sdo/CvStream.h"
#include "process/InboundTransAction.h"
#include "thread/Thread.h"
#include "outbound/RefetchJobsOutboundTx.h"
#include "daemon/cm.h"
#include "config/CvMCluster.h"
#include "thread/LockTrace.h"
#include "thread/ResultQueue.h"
#include "thread/ThreadPool.h"
#include "util/Printer.h"
#include "util/UiList.h"

namespace {

const char* const kWorkerLabel = "static void cm::process_forward_startd_info_work_items()";

}  // namespace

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

// ---- the daemon's worker ----

void cm::queue_forward_startd_info(ForwardStartdInfoWorkItem* item) {
    item->get_ref(__PRETTY_FUNCTION__);
    LOCK_TRACE(lockNamedWrite, &forward_startd_info_work_item_lock, "forward_startd_info_work_item_list");
    forward_startd_info_work_item_list.push_back(item);
    LOCK_TRACE(unlockNamed, &forward_startd_info_work_item_lock, "forward_startd_info_work_item_list");
    forward_startd_info_event.post(0);
}

bool cm::forward_startd_info_waiting() {
    LOCK_TRACE(lockNamedWrite, &forward_startd_info_work_item_lock, "forward_startd_info_work_item_list");
    const bool waiting = !forward_startd_info_work_item_list.empty();
    LOCK_TRACE(unlockNamed, &forward_startd_info_work_item_lock, "forward_startd_info_work_item_list");
    return waiting;
}

// The server path is held for read while the batch runs, so the machine
// list does not change under the reports; producers meet the worker only
// at the item lock, which is held just for the swap.
int cm::apply_forward_startd_info_batch() {
    std::vector<ForwardStartdInfoWorkItem*> taken;
    LOCK_TRACE(lockNamedRead, &serverpath.lock, "serverpath");
    LOCK_TRACE(lockNamedWrite, &forward_startd_info_work_item_lock, "forward_startd_info_work_item_list");
    taken.swap(forward_startd_info_work_item_list);
    LOCK_TRACE(unlockNamed, &forward_startd_info_work_item_lock, "forward_startd_info_work_item_list");
    const int n = static_cast<int>(taken.size());

    UiList<WorkItem> work;
    for (ForwardStartdInfoWorkItem* item : taken) work.insert_last(item);
    auto* results = new ResultQueue;
    results->get_ref(kWorkerLabel);
    if (n > 0) {
        cm_thread_pool->processWork(work, results);
        results->waitForResults(n);
    }
    LOCK_TRACE(unlockNamed, &serverpath.lock, "serverpath");

    work.destroy();
    for (ForwardStartdInfoWorkItem* item : taken) item->rel_ref(kWorkerLabel);
    results->clear();
    results->rel_ref(kWorkerLabel);
    return n;
}

// A post between the look and the wait is not lost: the event stays posted
// until the reset, and the look comes after the reset.
void cm::forward_startd_info_pass() {
    if (forward_startd_info_waiting()) {
        apply_forward_startd_info_batch();
        return;
    }
    forward_startd_info_event.wait();
    forward_startd_info_event.reset();
}

void cm::process_forward_startd_info_work_items() {
    cm* self = thecm;
    while (!self->services().stopping()) self->forward_startd_info_pass();
}

// ---- refetch requests ----

int cm::sendRefetchTx(cmMachine* machine, void* cluster) {
    if (machine->schedd_state != 0) return 1;
    auto* request = new RefetchJobsOutboundTx(machine);
    request->cluster_list.insert(static_cast<CvMCluster*>(cluster)->name());
    machine->queueSchedd(request);
    return 1;
}
