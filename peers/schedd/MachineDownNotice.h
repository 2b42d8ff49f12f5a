#ifndef CV_PEERS_SCHEDD_MACHINEDOWNNOTICE_H
#define CV_PEERS_SCHEDD_MACHINEDOWNNOTICE_H

#include <string>
#include <vector>

#include "util/string.h"

class CvStream;

// Reads the central manager's machine-down notice (MachFailureCmd) off a
// decoding stream: the step id as a string element, then the names of the
// machines declared down as an array element of strings. Answers false,
// leaving the arguments in an unspecified state, when either is missing or
// of another kind.
bool read_machine_down_notice(CvStream& stream, string& step_id, std::vector<std::string>& machines);

#endif
