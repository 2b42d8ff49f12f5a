/*
 * Appends text to the RAS message in a step's cycle records, with both writers returning early
 * unless selection_recorded holds.
 */
#include "SelectionRecord.h"

#include <cstdarg>

#include "SchedStructs.h"
#include "steps/cmStep.h"
#include "thread/RASModule.h"
#include "thread/RASMsg.h"
#include "util/string.h"

namespace scheduling {

bool selection_recorded(cmStep* step) {
    RASModule* ras = RASModule::getDefRASModule();
    // A null step ends the test before its records are read.
    return step && step->cycleRecords().scheRASMsg && ras && ras->isEnabledDP();
}

void record_selection_line(cmStep* step, const char* format, ...) {
    if (!selection_recorded(step)) return;
    va_list args;
    va_start(args, format);
    string line;
    line.vsprintf(format, args);
    va_end(args);
    // Passed through "%s" so that a percent sign in the finished line is not read as a conversion.
    step->cycleRecords().scheRASMsg->appendRawData("%s", line.data());
}

void record_candidate(cmStep* step, Accumulator& acc) {
    if (!selection_recorded(step)) return;
    string text, prefix("8T3");
    // Formatted only past the check above, so unrecorded candidates cost no formatting.
    step->cycleRecords().scheRASMsg->appendRawData("%s", acc.format(text, *step, prefix).data());
}

}  // namespace scheduling
