#ifndef CONFIG_MACHINERENAMES_H
#define CONFIG_MACHINERENAMES_H

#include <cstdint>

// How many times a machine's name was changed once it had one. A machine
// takes its name when it enters the machine table (Machine::get_machine) and
// a report is read into the machine it names, so the daemon renames none;
// the two places that could (CvMachine::init with another name, a name field
// inside a report's fields) count each change here. What keeps machine
// names by machine across calls without reading them again (the decision
// records' names, machines/MachineNameTable.h) holds only while this reads
// the same.
namespace machine_renames {

uint64_t count();
// `from` is a machine's name before a change to `to`; counted unless the
// machine had no name yet or keeps the one it had.
void noteChange(const char* from, const char* to);

}  // namespace machine_renames

#endif
