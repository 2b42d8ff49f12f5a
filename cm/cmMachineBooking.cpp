// What a machine keeps for the booking of its steps' resources: its run-class
// records and the lists of steps whose booking waits on its startd.
#include <algorithm>
#include <new>

#include "ClassRec.h"
#include "cmMachine.h"
#include "util/Printer.h"

RunClassRec* cmMachine::get_runclass(ClassRec* cls) {
    auto found = runclasstree.find(cls->name);
    if (found != runclasstree.end()) return found->second.get();
    RunClassRec* rec = new (std::nothrow) RunClassRec(cls);
    if (!rec) cvexcept("No storage for a runclass.");
    runclasstree.emplace(cls->name, std::unique_ptr<RunClassRec>(rec));
    return rec;
}

bool cmMachine::listed(const std::vector<cmStep*>& list, const cmStep* step) {
    return std::find(list.begin(), list.end(), step) != list.end();
}

bool cmMachine::take_off(std::vector<cmStep*>& list, cmStep* step, const char* label) {
    auto it = std::find(list.begin(), list.end(), step);
    if (it == list.end()) return false;
    list.erase(it);
    step->rel_ref(label);
    return true;
}

void cmMachine::release_booking_lists() {
    const char* label = "cmMachine::~cmMachine()";
    for (cmStep* step : unaccounted_recovery_steps_list) step->rel_ref(label);
    for (cmStep* step : preemption_recovery_steps_list) step->rel_ref(label);
    unaccounted_recovery_steps_list.clear();
    preemption_recovery_steps_list.clear();
}
