#ifndef CM_QUERYMACHINES_H
#define CM_QUERYMACHINES_H

#include <unordered_set>
#include <vector>

#include "inbound/UserCommand.h"

class CvMachine;
class CvMachineGroup;

// The central manager's side of the machine query (QueryMachinesCmd 32):
// decodes one QueryParms and answers every machine (QUERY_ALL) or the
// machines a host list names (QUERY_HOST: a machine, the members of a
// configured machine group, or "others", the machines of no group), each
// once, closed by the ending integer. Only machines whose configuration is
// current and that have reported to the collector are answered.
//
// It runs without the process-wide control. Each machine is tested and
// copied under its read lock, so the answer never shows a machine half
// way through an update; the copies are encoded with no lock held, so a
// slow reader holds nothing the negotiator needs.
class QueryMachines : public UserCommand {
public:
    QueryMachines(CvStream& s, Machine* peer) : UserCommand(s, peer) {}
    ~QueryMachines() override;

    void set_thread_control() override;
    void do_command() override;

private:
    void add_all();
    void add_named(const string& name);
    void add_others();
    void add_members(CvMachineGroup* group);
    // Copies `m` into the answer when it is current and reported.
    void add_if_reported(Machine* m);
    int send_answer();

    std::vector<CvMachine*> copies;
    std::unordered_set<const Machine*> seen;
};

#endif
