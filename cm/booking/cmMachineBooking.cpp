// What a machine keeps for the booking of its steps' resources: its run-class
// records and the lists of steps whose booking waits on its startd.
#include <algorithm>
#include <new>

#include "records/ClassRec.h"
#include "machines/cmMachine.h"
#include "util/Printer.h"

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
