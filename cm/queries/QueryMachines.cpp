// The machine query: decode the request, collect the machines it names and
// route a copy of each back with the ending integer.
#include "QueryMachines.h"

#include <cctype>

#include "QueryClusterFigures.h"
#include "machines/cmMachine.h"
#include "config/CvMachineGroup.h"
#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "job/QueryParms.h"
#include "sdo/Element.h"
#include "thread/LockTrace.h"
#include "thread/Thread.h"
#include "util/Printer.h"

namespace {

constexpr const char* kLabel = "void QueryMachines::do_command()";

bool is_others(const string& name) {
    if (name.length() != 6) return false;
    const char* text = name.data();
    const char* others = "others";
    for (int i = 0; i < 6; ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != others[i]) return false;
    return true;
}

}  // namespace

QueryMachines::~QueryMachines() {
    for (CvMachine* copy : copies) delete copy;
}

void QueryMachines::set_thread_control() { Thread::loseControl(); }

void QueryMachines::do_command() {
    dprintfx(D_CM, "Got Query machines command\n");
    dprintfx(D_FUNC_ENTRY, "@@@ QueryMachines\n");
    if (!receive_host_selection()) return;
    stream->set_route_flag(0x38000000u | QueryMachinesCmd);
    if (CmdT & QUERY_ALL) add_all();
    else if (CmdT & QUERY_HOST)
        for (int i = 0; i < CmdHostList.size(); ++i) add_named(CmdHostList[i]);
    else dprintfx(D_ALWAYS, "Unknown query machines command type\n");
    if (!send_answer()) {
        dprintfx(D_ALWAYS, "QueryMachines cannot send machine data.\n");
        stream->set_route_flag(0);
        return;
    }
    send_ending_integer();
    stream->set_route_flag(0);
}

void QueryMachines::add_all() {
    std::vector<cmMachine*> all = query_figures::machine_table();
    for (cmMachine* m : all) add_if_reported(m);
    query_figures::release(all);
}

void QueryMachines::add_named(const string& name) {
    if (is_others(name)) {
        add_others();
        return;
    }
    if (CvConfig* stanza = CvConfig::find_stanza(name, CV_MachineGroupType)) {
        // A configured group wins over a machine of the same name.
        if (auto* group = dynamic_cast<CvMachineGroup*>(stanza)) add_members(group);
        stanza->rel_ref(kLabel);
        return;
    }
    if (Machine* m = Machine::find_machine(name.data())) {
        add_if_reported(m);
        m->rel_ref(kLabel);
    }
}

void QueryMachines::add_others() {
    // The machines no configured group lists. The group lookups take the
    // groups' locks, so the machine table's lock is not held meanwhile.
    std::vector<cmMachine*> all = query_figures::machine_table();
    for (cmMachine* m : all) {
        CvConfig* group = CvConfig::find_machine_group_of(*m);
        if (group) group->rel_ref(kLabel);
        else add_if_reported(m);
    }
    query_figures::release(all);
}

void QueryMachines::add_members(CvMachineGroup* group) {
    // The members are gathered under the group's lock and tested after it,
    // since a machine's lock is never taken under a group's.
    std::vector<cmMachine*> members = query_figures::members(*group);
    for (cmMachine* m : members) add_if_reported(m);
    query_figures::release(members);
}

void QueryMachines::add_if_reported(Machine* m) {
    auto* machine = dynamic_cast<cmMachine*>(m);
    if (!machine || seen.count(m)) return;
    seen.insert(m);
    auto* copy = new CvMachine;
    LOCK_TRACE(lockMachineRead, machine->machine_lock(), machine->name.data());
    const bool reported = machine->isCurrent() && machine->flagIsSet(cmMachine::COLLECTOR_CONTACT);
    if (reported) copy->copy_stream_form(*machine);
    LOCK_TRACE(unlockMachine, machine->machine_lock(), machine->name.data());
    if (reported) copies.push_back(copy);
    else delete copy;
}

int QueryMachines::send_answer() {
    for (CvMachine* copy : copies) {
        const int sent = stream->route(static_cast<Element&>(*copy));
        setStatus(sent);
        if (!sent) return 0;
    }
    return 1;
}
