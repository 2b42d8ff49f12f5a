#ifndef CM_QUERYCLASSES_H
#define CM_QUERYCLASSES_H

#include <string>
#include <unordered_map>

#include "util/Vector.h"
#include "inbound/UserCommand.h"

class ClassRec;
class cmMachine;

// The central manager's side of the class query (QueryClassesCmd 119):
// for every job class (or those QUERY_CLASS names) how many more steps
// could start now (free slots), how many could run at most (maximum
// slots) and which limits hold it back (constraint bits, ORed over the
// machines): 0x1 a machine offers fewer free slots than the class would
// allow, 0x2 a machine's task limit is below the class's per-machine
// maximum, 0x4 the class has reached its cluster-wide maximum of running
// steps. Summed over the reported, current machines that offer the class,
// or on the main cluster of a scale-across multicluster taken from the
// class records' task limits. The answer is four vectors (names, maximum,
// free, constraints) and the ending integer.
//
// It keeps the process-wide control. The machines are gathered under the
// machine-sync lock and each one is read under its own read lock, with the
// class path's read lock taken inside for the class records.
class QueryClassesInboundTransaction : public UserCommand {
public:
    static constexpr int FREE_HELD_BY_STARTERS = 0x1;
    static constexpr int MAX_HELD_BY_STARTERS = 0x2;
    static constexpr int FREE_HELD_BY_MAXJOBS = 0x4;

    QueryClassesInboundTransaction(CvStream& s, Machine* peer) : UserCommand(s, peer) {}

    void do_command() override;

    void AddMachineClasses(cmMachine* machine);
    void AddClusterClasses();

private:
    bool wanted(const char* name) const;
    // The index of `name` in the four vectors, appended with zeros when new.
    int slot_of(const char* name, bool scale_across);
    void send_answer();

    Vector<string> class_names{0, 5};
    Vector<int> free_slots{0, 5};
    Vector<int> maximum_slots{0, 5};
    Vector<int> constraints{0, 5};
    // The classes' indexes by name: a lookup per run class of every machine
    // must not scan the names.
    std::unordered_map<std::string, int> index_of;
};

#endif
