/*
 * Carries machine reports over a stream in both directions. encodeGroup writes a group's name,
 * count and machines, and encodeEnd writes the closing name; decodeGroupRecord starts at the
 * count, so its caller has to have read the name already. Each report is decoded into the live
 * machine it names, and the first failure ends the reading with 0.
 */
#include "config/StartdReport.h"

#include "config/CvMachine.h"
#include "sdo/CvStream.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

namespace startd_report {

int encodeGroup(CvStream& stream, const string& group, const std::vector<CvMachine*>& machines) {
    string name = group;
    int count = static_cast<int>(machines.size());
    if (!stream.route(name) || !stream.route(count)) return 0;
    for (CvMachine* m : machines)
        if (!m->route(stream)) return 0;
    return 1;
}

int encodeEnd(CvStream& stream) {
    string end = kEnd;
    return stream.route(end);
}

int decodeGroupRecord(CvStream& stream) {
    int count = 0;
    if (!stream.route(count)) return 0;
    // Checked before the loop, so a corrupt count cannot drive it; 0 is valid and decodes nothing.
    if (count < 0 || count > kMaxMachinesPerGroup) {
        dprintfx(D_ALWAYS, "A machine group record of %d machines is refused.\n", count);
        return 0;
    }
    for (int i = 0; i < count; ++i)
        if (!decodeMachineReport(stream)) return 0;
    return 1;
}

namespace {

// The fields after the name, up to the end marker, into `m`.
int decodeFields(CvStream& stream, CvMachine* m) {
    for (;;) {
        int id = CV_VarEndOfContext;
        if (!stream.route(id)) return 0;
        if (id == CV_VarEndOfContext) return 1;
        if (!m->decode(static_cast<CV_Specification>(id), stream)) return 0;
    }
}

}  // namespace

// A machine report opens with the machine's type code and its name field,
// so the report is read into the machine it names, not into a copy.
int decodeMachineReport(CvStream& stream) {
    int type = 0;
    int id = 0;
    // The tests follow the order on the stream, type code first and field id second, and each read
    // happens only if what precedes it held.
    if (!stream.route(type) || type != CV_MachineType || !stream.route(id) || id != CV_VarMachineName) {
        dprintfx(D_ALWAYS, "A machine report does not open with a machine's name.\n");
        return 0;
    }
    Element* name_element = nullptr;
    if (!Element::route_decode(stream, name_element)) return 0;
    string name;
    name_element->to_string(name);
    name_element->deallocate();
    Machine* found = name.length() ? Machine::get_machine(name.data()) : nullptr;
    auto* m = dynamic_cast<CvMachine*>(found);
    if (!m) {
        dprintfx(D_ALWAYS, "A machine report names no machine (\"%s\").\n", name.data());
        // The lookup can give a machine that is not a CvMachine; its reference is released here,
        // as the one on m is further down.
        if (found) found->rel_ref(__PRETTY_FUNCTION__);
        return 0;
    }
    lockMachineWrite(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
    const int decoded = decodeFields(stream, m);
    // Released whether or not the fields decoded; verify_content then runs without the lock, and
    // only after a full decode.
    unlockMachine(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
    const int verified = decoded ? m->verify_content() : 0;
    m->rel_ref(__PRETTY_FUNCTION__);
    return decoded && verified;
}

}  // namespace startd_report
