#ifndef CM_SELECTIONRECORD_H
#define CM_SELECTIONRECORD_H

// What node selection writes into the step's record of the attempt when
// dispatching-cycle records are on: why a machine was passed over, and the
// candidate found.
class Accumulator;
class cmStep;

namespace scheduling {

// Dispatching-cycle records are on and the step has its attempt's record.
bool selection_recorded(cmStep* step);
// One line of data added to the step's record (when records are on).
void record_selection_line(cmStep* step, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The candidate placement in the record's compact form.
void record_candidate(cmStep* step, Accumulator& acc);

}  // namespace scheduling

#endif
