#ifndef CM_FITREASON_H
#define CM_FITREASON_H

#include <string_view>

#include "util/string.h"

class SharedLines;

class cmMachine;
class cmReservation;
class cmStep;

namespace scheduling {
// A refusal of the machine fit checks (MachineFit.cpp, NodeFit.cpp): the
// text goes to the scheduling trace, prefixed "Step <id>: " in the step
// form, and once into SchedulingReasons.
void add_fit_reason(const string& reason);
void add_fit_reason(cmStep* step, const string& reason);
// The same for a text composed in place (not NUL-terminated).
void add_fit_reason_text(std::string_view reason);
// The step form for a text kept as one shared line, offered to the run of
// lines open on the thread (SchedulingReasons::offerReasonLine).
void add_fit_reason(cmStep* step, const SharedLines& line);
// The consumable resources do not cover a node on the machine: the
// floating resources of `reservation` when it is given, else the machine's
// own or the cluster's floating ones.
void add_consumables_refusal(cmReservation* reservation, const char* machine);
// While one is alive on this thread the fit checks list no refusal in
// SchedulingReasons (the trace still shows each one it would list): for a
// look whose refusals nobody reads unless it fails, and which is then made
// again in full. Not nested.
class UnlistedFitRefusals {
public:
    UnlistedFitRefusals();
    ~UnlistedFitRefusals();
    UnlistedFitRefusals(const UnlistedFitRefusals&) = delete;
    UnlistedFitRefusals& operator=(const UnlistedFitRefusals&) = delete;
    static bool active();
};
// Whether the machine's starters leave room for `inits` more tasks of the
// step over the current window of the time line: the first test of the
// node check, which refuses the machine when this is false. Reads no
// reason and records none; the caller holds the machine.
bool starters_leave_room(cmStep* step, cmMachine* m, int inits);
// Whether the machine check (Scheduler::check_machine, adpOnly false)
// refuses the machine as taken by another step over the window: used
// exclusively, or running steps while the step asks for not shared nodes
// or the machine runs in exclusive mode. True with what the check lists
// then listed the same way, so the check's caller may take its answer (-1)
// without it; false, with nothing listed, when the check would decide
// otherwise. Writes none of the check's D_FUNC_EXIT lines; the caller
// holds the machine.
bool machine_check_refuses_taken_machine(cmStep* step, cmMachine* m);
// While one is alive on this thread, the machine check of `step` on `m`
// takes the machine as taken by no other step without asking again: its
// caller has just had machine_check_refuses_taken_machine(step, m) answer
// false, holds the machine and changes none of its amounts before the
// check (a machine whose server path change is pending the check refuses
// before it would ask). The check of any other machine or step asks as
// ever. Not nested.
class UntakenMachine {
public:
    UntakenMachine(const cmStep* step, const cmMachine* m);
    ~UntakenMachine();
    UntakenMachine(const UntakenMachine&) = delete;
    UntakenMachine& operator=(const UntakenMachine&) = delete;
    static bool holds(const cmStep* step, const cmMachine* m);
};
}  // namespace scheduling

#endif
