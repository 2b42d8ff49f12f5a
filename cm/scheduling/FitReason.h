#ifndef CM_FITREASON_H
#define CM_FITREASON_H

#include <string_view>

#include "util/string.h"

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
// The consumable resources do not cover a node on the machine: the
// floating resources of `reservation` when it is given, else the machine's
// own or the cluster's floating ones.
void add_consumables_refusal(cmReservation* reservation, const char* machine);
}  // namespace scheduling

#endif
