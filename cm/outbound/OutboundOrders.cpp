// The order sender: each call makes the order of its kind and puts it on the
// schedd or startd queue of its machine.
#include "base/OrderSender.h"

#include "EnableNegotiatorQueueOutboundTransaction.h"
#include "JobStartCommand.h"
#include "MachineDownCommand.h"
#include "MigrationOrders.h"
#include "SendAllJobsCommand.h"
#include "SendAllReservationsOutboundTransaction.h"
#include "StepOrders.h"
#include "VerifyJobsOutboundTransaction.h"
#include "machines/cmMachine.h"
#include "steps/cmStep.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "util/Printer.h"

namespace {

// Without a configured cluster the answer is false, so start_code then treats a scale-across step
// as one for local resources.
bool main_scale_across_cluster() {
    CvCluster* c = CvConfig::this_cluster;
    return c && c->isScaleAcrossMain();
}

// An ordinary step gets JobStartCmd. A scale-across step gets ScaleAcrossDispatchTx on the main
// cluster and LocalResourcesTx on any other.
AllCommands start_code(cmStep* step) {
    if (!step->scaleAcross()) return JobStartCmd;
    return main_scale_across_cluster() ? ScaleAcrossDispatchTx : LocalResourcesTx;
}

// Methods that return bool answer false when the step has no schedd machine, and otherwise whether
// queueSchedd gave a non-zero answer. That tells the caller about queueing only: delivery, retries
// and give-up happen later in the order's own do_command and reInit.
class OutboundOrders final : public OrderSender {
public:
    // A step without a schedd machine is passed over silently here and in sendEligible; the caller
    // gets no sign of it.
    void sendNotRun(cmStep* step) override {
        if (step->cm_machine) step->cm_machine->queueSchedd(new JobNotRunCommand(step));
    }

    void sendEligible(cmStep* step) override {
        if (step->cm_machine) step->cm_machine->queueSchedd(new JobEligibleCommand(step));
    }

    bool sendTerminate(cmStep* step, const string& user_name, int term_type) override {
        if (!step->cm_machine) return false;
        return step->cm_machine->queueSchedd(new JobTerminateCommand(step, user_name, term_type)) != 0;
    }

    bool sendPreempt(cmStep* step) override {
        if (!step->cm_machine) return false;
        // This order is filled with ids and a 0 or 1 flag instead of being given the step, so
        // these values are fixed when it is queued, not when it is delivered.
        auto* order = new PreemptJobOutboundTransaction;
        order->preempt_stepid = step->id();
        order->preempting_step_stepid = step->preemptingStepId();
        order->adapter_preemptable = step->isAdapterPreemptable() ? 1 : 0;
        return step->cm_machine->queueSchedd(order) != 0;
    }

    void sendStart(cmStep* step) override {
        auto* order = new JobStartCommand(start_code(step), step);
        order->retryCount = 0;
        order->retryMax = 5;
        // The lock covers the walk over run_clusters and is released before the order is queued.
        // Names are added only for a scale-across step that is not marked as distribute.
        step->scaleAcrossLock().pr();
        if (step->scaleAcross() && !step->stepVars().isDistribute())
            for (const string& name : step->running().run_clusters) {
                dprintfx(D_SCHED, "SA: start_step() add cluster %s to run clusters\n", name.data());
                order->addClusterName(name);
            }
        step->scaleAcrossLock().v();
        if (!step->cm_machine) {
            // Every arrived step has its schedd machine; one without cannot be
            // told to start and stays PENDING until its order's give-up path
            // would have run, so it is given back here instead.
            dprintfx(D_ALWAYS, "Step %s has no schedd machine; no start order is queued.\n", step->id().data());
            // The order was made before the machine was checked and no queue has taken it, so it
            // is let go here through its reference count.
            order->rel_ref(nullptr);
            return;
        }
        step->cm_machine->queueSchedd(order);
    }

    void sendResume(cmStep* step) override {
        if (!step->cm_machine) {
            dprintfx(D_ALWAYS, "Step %s has no schedd machine; no resume order is queued.\n", step->id().data());
            return;
        }
        // Made only after the machine check, so the early return above has no order to release.
        auto* order = new ResumeJobOutboundTransaction;
        stamp_schedd_order(*order);
        order->resume_stepid = step->id();
        step->cm_machine->queueSchedd(order);
    }

    bool sendMigrateStart(cmStep* step) override {
        if (!step->cm_machine) return false;
        return step->cm_machine->queueSchedd(new CmMigrateStartOutboundTransaction(step)) != 0;
    }

    bool sendMigrateFailure(cmStep* step, const string& message) override {
        if (!step->cm_machine) return false;
        // A local record is enough, because the transaction's constructor copies its fields. The
        // start time, end time and status are not set here and keep what MigrateUpdateData gives
        // them.
        MigrateUpdateData failure;
        failure.stepId = step->id();
        failure.event = MigrateUpdateData::MIGRATE_END;
        failure.sendingProcess = MigrateUpdateData::UPDATE_FROM_CM;
        failure.migrateReturnCode = MigrateUpdateData::MIGRATE_FAILED;
        failure.migrateMsg(message);
        return step->cm_machine->queueSchedd(new MigrateUpdateOutboundTransaction(failure)) != 0;
    }

    // The target is the schedd passed in, not step->cm_machine, and it is used without a check, so
    // it must not be null. The same holds for the machine arguments of the methods below.
    void sendMachineDown(cmMachine* schedd, cmStep* step, const Vector<string>& machine_names) override {
        schedd->queueSchedd(new MachineDownCommand(step, machine_names));
    }

    void sendAllReservations(cmMachine* schedd) override {
        schedd->queueSchedd(new SendAllReservationsOutboundTransaction(schedd->name));
    }

    void sendAllJobs(cmMachine* schedd, bool remote) override {
        schedd->queueSchedd(new SendAllJobsCommand(schedd, remote ? RemoteSendAllJobsCmd : SendAllJobsCmd));
    }

    void enableNegotiatorQueue(cmMachine* schedd, bool remote) override {
        const AllCommands code = remote ? RemoteEnableNegotiatorQueue : EnableNegotiatorQueue;
        schedd->queueSchedd(new EnableNegotiatorQueueOutboundTransaction(schedd, code));
    }

    // This order goes to the startd queue; the other methods use the schedd queue.
    void verifyJobs(cmMachine* startd) override { startd->queueStartd(new VerifyJobsOutboundTransaction); }
};

}  // namespace

OrderSender* base::orders() {
    // The sender is built on the first call, and every later call returns the same object, so
    // callers must not delete it.
    static OrderSender* sender = new OutboundOrders;   // never destroyed: queues may still send at exit
    return sender;
}
