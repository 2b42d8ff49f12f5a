// The machine-down notices of the heartbeats and the clean-machines
// request: which steps ran on a machine that went down, and one report to
// each step's schedd.

#include "MachineDownReports.h"

#include "outbound/MachineDownCommand.h"
#include "machines/cmMachine.h"
#include "steps/cmStep.h"
#include "util/Printer.h"

// Every step on the machine's running path gets the machine's name added to its own down list, so
// one step can gather several machines before report_machines_down() runs.
void note_machine_down(cmMachine* machine, std::vector<cmStep*>& to_report, bool log_added) {
    BTreeManager<cmStep, cmStep>::Cursor_t cursor(0, 5);
    for (cmStep* step = machine->runningstepspath.first(cursor); step; step = machine->runningstepspath.next(cursor)) {
        step->runningForWrite().machine_down.insert(machine->name);
        if (step->cm_machine && step->cm_machine->flagIsSet(cmMachine::SCHEDD_UP))
            machine->setFlag(cmMachine::DOWN_NOTICE_SENT, true);
        // The name is already in, so size 1 marks the step's first down machine. With A then B
        // down, A files the step and B only lengthens its list, so the step is queued once.
        if (step->running().machine_down.size() != 1) continue;
        to_report.push_back(step);
        if (log_added)
            dprintfx(D_ALWAYS, "cm_step %s added to to_be_added_steps, mode %d\n", step->id().data(),
                     static_cast<int>(step->mode()));
    }
}

void report_machines_down(std::vector<cmStep*>& to_report, unsigned long long mask, const char* line) {
    for (cmStep* step : to_report) {
        cmMachine* schedd = step->cm_machine;
        if (schedd && schedd->flagIsSet(cmMachine::SCHEDD_UP)) {
            schedd->queueSchedd(new MachineDownCommand(step, step->running().machine_down));
            dprintfx(mask, line, step->id().data(), schedd->name.data());
        }
        // Emptied even when no schedd was up to hear it: a leftover name would keep the size from
        // being 1 next time, and the step would not be filed again.
        step->clearMachineDown();
    }
    to_report.clear();
}
