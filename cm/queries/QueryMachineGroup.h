#ifndef CM_QUERYMACHINEGROUP_H
#define CM_QUERYMACHINEGROUP_H

#include <unordered_set>
#include <vector>

#include "inbound/UserCommand.h"

class CvMachineGroup;
class MachineGroupStatusRecord;

// The central manager's side of the machine-group query
// (QueryMachineGroupCmd 230): decodes one QueryParms and answers every
// configured machine group (QUERY_ALL) or the groups a host list names
// (QUERY_HOST: a group's name, or a machine's name standing for the group
// that lists it), each once and consolidated, closed by the ending
// integer. Only groups whose configuration is current are answered.
//
// It runs without the process-wide control. A group is consolidated from
// its members' figures, each read under the member's read lock; the
// totals are stored under the group's write lock, which is never held
// while a member's lock is taken (a startd report asks its machine's group
// under the machine's lock). The records are encoded with no lock held.
class QueryMachineGroup : public UserCommand {
public:
    QueryMachineGroup(CvStream& s, Machine* peer) : UserCommand(s, peer) {}
    ~QueryMachineGroup() override;

    void set_thread_control() override;
    void do_command() override;

private:
    void add_all();
    void add_named(const string& name);
    // Consolidates `group` and adds its record, when current and not yet in.
    void add_group(CvMachineGroup* group);
    int send_answer();

    std::vector<MachineGroupStatusRecord*> records;
    std::unordered_set<const CvMachineGroup*> seen;
};

#endif
