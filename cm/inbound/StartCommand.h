#ifndef CM_STARTCOMMAND_H
#define CM_STARTCOMMAND_H

#include <cstdint>
#include <vector>

#include "UserCommand.h"
#include "job/AdapterReq.h"
#include "util/Vector.h"
#include "util/string.h"

class CvNetworkUsage;
class StartParms;
class cmMachine;
class cmStep;

// The start request of an external scheduler (StartCmd 84): while the
// central manager's own scheduler is switched off, an administrator names a
// waiting step and one machine per task slot; the machines, the adapter and
// network usages are checked, and the step is booked and started (an idle
// step) or booked back and resumed (a step a preemption suspended). The
// answer is one integer: 0, or the negative code of the first refusal
// (docs/commands.md). A refused request leaves the step and every counter as
// they were.
class StartCommand : public UserCommand {
public:
    StartCommand(CvStream& s, Machine* peer) : UserCommand(s, peer) {}

    void do_command() override;

    // 0 when the machine can take one task slot of the step (it is then
    // appended to `accepted`), else -10, -11 or -12. The caller holds the
    // machine's write lock.
    int check_mach(cmStep* step, cmMachine* machine, Vector<cmMachine*>* accepted);
    // The machine list against the step's nodes and the adapter usages.
    int verifyUsage(cmStep* step, Vector<cmMachine*>* machines, Vector<string>& devices, Vector<string>& protocols,
                    Vector<string>& subsystems);
    // Resume (a preempted step) or book and start (an idle one).
    int start_step_ext2(cmStep* step, Vector<cmMachine*>* machines, Vector<CvNetworkUsage*>& usages);
    // The request's network usages against the step's adapter requirements
    // and the cluster's networks.
    int verifyNetworkUsage(cmStep* step, Vector<cmMachine*>* machines, Vector<CvNetworkUsage*>& usages,
                           uint64_t& networkId);
    // Every user-space network statement of the step asks for AVERAGE while
    // the object lives (logged); each gets its own class back at the end.
    class ServiceClassesForced {
    public:
        explicit ServiceClassesForced(cmStep* step);
        ~ServiceClassesForced();
        ServiceClassesForced(const ServiceClassesForced&) = delete;
        ServiceClassesForced& operator=(const ServiceClassesForced&) = delete;

    private:
        cmStep* step_;
        std::vector<AdapterReq::ServiceClass> kept_;
    };
    // Takes a preempted step back onto its machines: 0, -5 (not on the
    // system-preempted queue) or -12 (the adapters cannot serve it). Every
    // test comes before any change, so a refusal changes nothing.
    int reassign_step(cmStep* step);

private:
    // The code of the request for the step, under the Queues lock and the
    // step's write lock.
    int serve(cmStep* step, StartParms& parms);
    // The request's machines, checked one by one into `accepted`.
    int accept_machines(cmStep* step, StartParms& parms, Vector<cmMachine*>* accepted);
    // The request's network usages as records (each with a reference held
    // by `usages`): 0, -26 or -48.
    int convert_network_usages(StartParms& parms, Vector<CvNetworkUsage*>& usages);
    // The network id of the adapter usages of a single-network step: 0 or -20.
    int pick_network_id(cmStep* step, Vector<cmMachine*>* machines, StartParms& parms,
                        Vector<CvNetworkUsage*>& usages);
    // Books an idle step on the machines and starts it.
    void book_and_start(cmStep* step, Vector<cmMachine*>* machines, Vector<CvNetworkUsage*>& usages);
};

#endif
