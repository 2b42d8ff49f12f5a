#ifndef CM_FREESLOTSEVALUATION_H
#define CM_FREESLOTSEVALUATION_H

// The evaluation phase node selection by blocking and by packing share: the
// free task slots every eligible machine of the machine path in use offers
// the step's single node, machines with virtually preempted steps first.
// An idle member of a machine group stands for the group's other idle
// members when the step or the machine takes whole machines.
#include <vector>

#include "ReservationGuard.h"
#include "steps/MachineTaskMap.h"

class Accumulator;
class Hard;
class Machine_Allocation;
class Node;
class cmMachine;
class cmMachineGroup;
class cmStep;

class FreeSlotsEvaluation {
public:
    enum class Method { BLOCKING, PACKING };

    // One machine that offers at least one free slot; the evaluation keeps
    // one reference on its allocation, labelled with the method's name.
    struct Candidate {
        cmMachine* machine;
        Machine_Allocation* allocation;
        int slots;
    };

    FreeSlotsEvaluation(Hard& hard, cmStep* step, Accumulator* acc, int whatfor, Method method);
    ~FreeSlotsEvaluation();
    FreeSlotsEvaluation(const FreeSlotsEvaluation&) = delete;
    FreeSlotsEvaluation& operator=(const FreeSlotsEvaluation&) = delete;

    // Evaluates every machine once; the candidates come in evaluation order.
    std::vector<Candidate> run();
    // The label of the method's references and trace lines.
    const char* label() const;

private:
    void evaluate(cmMachine* m);
    bool bypassed(cmMachine* m, bool& adapters_only);
    // The overlap in the step's record of the attempt, in the method's words.
    void recordOverlap(cmMachine* m);
    cmMachineGroup* sampleGroup(cmMachine* m) const;
    bool pickFromGroup(cmMachine* m, Machine_Allocation* ma, int& rc, int& slots) const;
    void saveToGroup(cmMachine* m, Machine_Allocation* ma, int rc, int slots);
    void offer(cmMachine* m, Machine_Allocation* ma, int slots);

    Hard& hard;
    cmStep* step;
    Accumulator* acc;
    int whatfor;
    Method method;
    Node* node;
    const char* id;
    ReservationGuard guard;
    std::vector<Candidate> candidates;
    // The step's task figures, read machine after machine in path order.
    MachineTaskMap::Cursor tasks_read;
};

namespace scheduling {
// Every group whose sample this node selection recorded gives it back and
// leaves the selection; `method` names the selection in the labels.
void release_selected_groups(std::vector<cmMachineGroup*>& groups, const char* method);
}  // namespace scheduling

#endif
