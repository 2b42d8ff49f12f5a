// What a machine keeps for the booking of its steps' resources: its run-class
// records and the lists of steps whose booking waits on its startd.
#include <new>

#include "records/ClassRec.h"
#include "machines/cmMachine.h"
#include "util/Printer.h"

void cmMachine::release_booking_lists() {
    const char* label = "cmMachine::~cmMachine()";
    unaccounted_recovery_steps_list.release_all(label);
    preemption_recovery_steps_list.release_all(label);
}
