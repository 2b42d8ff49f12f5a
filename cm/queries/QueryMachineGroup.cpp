// The machine-group query: decode the request, consolidate the groups it
// names and route a record of each back with the ending integer.
#include "QueryMachineGroup.h"

#include "QueryClusterFigures.h"
#include "machines/cmMachine.h"
#include "config/CvMachineGroup.h"
#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "job/MachineGroupStatusRecord.h"
#include "job/QueryParms.h"
#include "sdo/Element.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "util/Printer.h"

namespace {

constexpr const char* kLabel = "void QueryMachineGroup::do_command()";

}  // namespace

QueryMachineGroup::~QueryMachineGroup() {
    // Drops the reference add_group took on each record, which also covers the records left over
    // when a send failed part way.
    for (MachineGroupStatusRecord* r : records) r->rel_ref(kLabel);
}

void QueryMachineGroup::set_thread_control() { Thread::loseControl(); }

void QueryMachineGroup::do_command() {
    dprintfx(D_CM, "Got Query machine group command\n");
    dprintfx(D_FUNC_ENTRY, "@@@ QueryMachineGroup\n");
    // On false the command ends here, before the route flag is set and before anything is routed
    // back.
    if (!receive_host_selection()) return;
    // From here on each way out sets the flag back to 0, so it does not stay on the stream after
    // this answer.
    stream->set_route_flag(0x38000000u | QueryMachineGroupCmd);
    // QUERY_ALL wins when both bits are set, and the host list is then ignored. With neither bit
    // the records stay empty, so the requester still gets the ending integer.
    if (CmdT & QUERY_ALL) add_all();
    else if (CmdT & QUERY_HOST)
        for (int i = 0; i < CmdHostList.size(); ++i) add_named(CmdHostList[i]);
    else dprintfx(D_ALWAYS, "Unknown query machine group command type\n");
    if (!send_answer()) {
        dprintfx(D_ALWAYS, "QueryMachineGroup cannot send machine data.\n");
        stream->set_route_flag(0);
        return;
    }
    send_ending_integer();
    stream->set_route_flag(0);
}

void QueryMachineGroup::add_all() {
    // This build makes no generated groups: every machine_group stanza is
    // a configured one.
    std::vector<CvConfig*> groups = CvConfig::machine_groups();
    for (CvConfig* stanza : groups) {
        if (auto* group = dynamic_cast<CvMachineGroup*>(stanza)) add_group(group);
        // The list hands over a reference with each stanza; it is dropped even when the cast
        // fails.
        stanza->rel_ref(kLabel);
    }
}

void QueryMachineGroup::add_named(const string& name) {
    // A stanza of this name settles the request: the return below is taken even when add_group
    // leaves the group out, so a machine of the same name is not tried.
    if (CvConfig* stanza = CvConfig::find_stanza(name, CV_MachineGroupType)) {
        if (auto* group = dynamic_cast<CvMachineGroup*>(stanza)) add_group(group);
        stanza->rel_ref(kLabel);
        return;
    }
    // The uncast pointer is kept because its reference has to be dropped at the end even when the
    // machine is no cmMachine.
    Machine* found = Machine::find_machine(name.data());
    auto* m = dynamic_cast<cmMachine*>(found);
    if (m) {
        LOCK_TRACE(lockMachineRead, m->machine_lock(), m->name.data());
        const bool reported = m->isCurrent() && m->flagIsSet(cmMachine::COLLECTOR_CONTACT);
        LOCK_TRACE(unlockMachine, m->machine_lock(), m->name.data());
        // The group that lists the machine in the configuration in force,
        // asked after the machine's lock is given up (the look-up takes the
        // groups' locks).
        if (CvConfig* stanza = reported ? CvConfig::find_machine_group_of(*m) : nullptr) {
            if (auto* group = dynamic_cast<CvMachineGroup*>(stanza)) add_group(group);
            stanza->rel_ref(kLabel);
        }
    }
    if (found) found->rel_ref(kLabel);
}

void QueryMachineGroup::add_group(CvMachineGroup* group) {
    // A group that is not current is left out without being noted in seen; one already noted is
    // not consolidated again, as when two named machines share a group.
    if (seen.count(group) || !group->isCurrent()) return;
    seen.insert(group);
    std::vector<cmMachine*> members = query_figures::members(*group);
    std::vector<MachineFigures> figures;
    figures.reserve(members.size());
    for (cmMachine* m : members) figures.push_back(query_figures::read(*m));
    // The figures are held by value in their own vector, so the members can be let go before the
    // group is consolidated.
    query_figures::release(members);
    group->consolidate_machine_info(figures);
    auto* record = new MachineGroupStatusRecord;
    record->get_ref(kLabel);
    record->name = group->name;
    // Read only after consolidate_machine_info, so that the totals are those of this query.
    record->machine_list = group->get_machine_list();
    record->totals = group->machine_totals();
    records.push_back(record);
}

int QueryMachineGroup::send_answer() {
    // Stops at the first record that fails to route. With no records the result is 1, and the
    // answer is the ending integer alone.
    for (MachineGroupStatusRecord* r : records) {
        const int sent = stream->route(static_cast<Element&>(*r));
        setStatus(sent);
        if (!sent) return 0;
    }
    return 1;
}
