// The stream form of a machine status set, field by field and fast. Field
// by field: the locate flag, the refresh mode, then each machine's key, the
// machine and its Status, closed by the end marker. Fast: the flag and the
// mode as plain ints, then for each machine its key, its type, the machine
// and its Status. The receiver merges by the mode: CLEAR_LIST empties its
// set first; UPDATE_OR_APPEND updates a machine it holds and appends any
// other; UPDATE_ONLY updates a machine it holds and reads any other
// completely and drops it. A failed read stops the decoding and fails it;
// what was read before stays in the set.
#include "job/MachineStatusSet.h"

#include <cstring>

#include "util/Printer.h"
#include "sdo/IntegerElement.h"
#include "sdo/StringElement.h"
#include "sdo/CvStream.h"

namespace {

constexpr const char* kLabel = "int MachineStatusSet::decodeEntry(CvStream&, const string&, bool)";

// The locate flag a writer sends: the stream's setting 0 sends 0, 2 the
// set's own flag, any other 1.
int locate_to_send(const CvStream& stream, int own) {
    const int setting = stream.routeListLocate();
    return setting == 0 ? 0 : setting == 2 ? own : 1;
}

bool is_end_marker(const string& text) { return strcmp(text.data(), MachineStatusSet::END_MARKER) == 0; }

// A machine or Status in its element form, read into `into`.
bool read_into(CvStream& stream, Element* into) { return Element::route_decode(stream, into) != 0; }

}  // namespace

int MachineStatusSet::route(CvStream& stream) {
    if (!stream.decoding()) return Context::route(stream);
    // The mode a set is read in is its own: the stream's setting comes back.
    const int before = stream.refreshRoute();
    const int ok = Context::route(stream);
    stream.setRefreshRoute(before);
    return ok;
}

int MachineStatusSet::encode(CvStream& stream) {
    int code = CV_VarAttributedListLocate;
    IntegerElement locate_flag(locate_to_send(stream, locate));
    if (!stream.route(code) || !stream.route(locate_flag)) return 0;
    code = CV_VarAttributedListRefreshRoute;
    IntegerElement refresh(stream.refreshRoute());
    if (!stream.route(code) || !stream.route(refresh)) return 0;
    code = CV_VarAttributedListItems;
    if (!stream.route(code)) return 0;
    cursor_t cur = nullptr;
    for (Machine* m = next(cur); m; m = next(cur)) {
        Status* status = statusFor(*m);
        StringElement key(m->name);
        if (!stream.route(key) || !stream.route(static_cast<Element&>(*m)) ||
            !stream.route(static_cast<Element&>(*status)))
            return 0;
    }
    StringElement end{string(END_MARKER)};
    return stream.route(end);
}

Status* MachineStatusSet::statusFor(Machine& m) {
    cursor_t at = nullptr;
    Status* status = attribute(m, at);
    if (!status) cvexcept("Machine %s of a machine status set has no status.", m.name.data());
    return status;
}

void MachineStatusSet::takeMode(CvStream& stream, int mode) {
    stream.setRefreshRoute(mode);
    if (mode == CLEAR_LIST) clear();
}

int MachineStatusSet::decode(CV_Specification id, CvStream& stream) {
    if (id == CV_VarAttributedListItems) return decodeItems(stream, false);
    if (id != CV_VarAttributedListRefreshRoute) {
        if (Context::decode(id, stream)) return 1;
        dprintfx(D_ALWAYS, "ASX_decode: Failed to decode %s\n", specification_name(id).data());
        return 0;
    }
    Element* e = nullptr;
    int mode = UPDATE_OR_APPEND;
    const bool ok = Element::route_decode(stream, e) && e && e->to_int(mode);
    discard_new_element(e);
    if (!ok) return 0;
    takeMode(stream, mode);
    return 1;
}

int MachineStatusSet::decodeItems(CvStream& stream, bool fast) {
    const char* const form = fast ? "ASX_decodeFastPath" : "ASX_decode";
    for (;;) {
        Element* key = nullptr;
        if (!Element::route_decode(stream, key) || !key || key->type() != CV_StringType) {
            dprintfx(D_ALWAYS, "%s: Failed to decode key\n", form);
            discard_new_element(key);
            return 0;
        }
        string name;
        key->to_string(name);
        discard_new_element(key);
        if (is_end_marker(name)) return 1;
        if (fast) {
            int type = 0;
            if (!stream.route(type)) {
                dprintfx(D_ALWAYS, "%s: Failed to decode type\n", form);
                return 0;
            }
        }
        if (!decodeEntry(stream, name, fast)) return 0;
    }
}

int MachineStatusSet::decodeEntry(CvStream& stream, const string& name, bool fast) {
    const char* const form = fast ? "ASX_decodeFastPath" : "ASX_decode";
    const int mode = stream.refreshRoute();
    Machine* held = nullptr;
    if (mode == UPDATE_OR_APPEND || mode == UPDATE_ONLY) held = machineNamed(name);
    Machine* m = held;
    bool keep = true;
    if (!m && mode == UPDATE_ONLY) {
        // Not one of ours: read whole and dropped.
        m = Machine::allocate();
        m->name = name;
        m->get_ref(kLabel);
        keep = false;
    } else if (!m) {
        m = locate ? Machine::find_machine(name.data()) : nullptr;
        if (!m) {
            m = Machine::allocate();
            m->name = name;
            m->get_ref(kLabel);
        }
        cursor_t cur = nullptr;
        insert_last(*m, cur);
    } else {
        m->get_ref(kLabel);
    }
    if (!m) {
        dprintfx(D_ALWAYS, "%s: Unable to locate object with key %s\n", form, name.data());
        return 0;
    }
    Status* dropped = keep ? nullptr : new Status;
    if (dropped) dropped->get_ref(kLabel);
    Status* status = keep ? statusFor(*machineNamed(name)) : dropped;
    Machine* into = keep ? machineNamed(name) : m;
    bool ok = read_into(stream, into);
    if (!ok) dprintfx(D_ALWAYS, "%s: Failed to decode object\n", form);
    if (ok && !(ok = read_into(stream, status))) dprintfx(D_ALWAYS, "%s: Failed to decode attribute\n", form);
    if (dropped) dropped->rel_ref(kLabel);
    m->rel_ref(kLabel);
    return ok ? 1 : 0;
}

Machine* MachineStatusSet::machineNamed(const string& name) {
    cursor_t cur = nullptr;
    for (Machine* m = next(cur); m; m = next(cur))
        if (Machine::nameCompare(m->name.data(), name.data()) == 0) return m;
    return nullptr;
}

int MachineStatusSet::routeFastPath(CvStream& stream) {
    if (stream.decoding()) return decodeFastPath(stream);
    if (!stream.encoding()) return 0;
    int locate_flag = locate_to_send(stream, locate);
    int mode = stream.refreshRoute();
    if (!stream.route(locate_flag) || !stream.route(mode)) return 0;
    cursor_t cur = nullptr;
    for (Machine* m = next(cur); m; m = next(cur)) {
        StringElement key(m->name);
        int type = m->sub_type();
        if (!stream.route(key) || !stream.route(type) || !stream.route(static_cast<Element&>(*m)) ||
            !stream.route(static_cast<Element&>(*statusFor(*m))))
            return 0;
    }
    StringElement end{string(END_MARKER)};
    return stream.route(end);
}

int MachineStatusSet::decodeFastPath(CvStream& stream) {
    if (!stream.route(locate)) {
        dprintfx(D_ALWAYS, "ASX_decodeFastPath: Failed to decode locate\n");
        return 0;
    }
    int mode = UPDATE_OR_APPEND;
    if (!stream.route(mode)) {
        dprintfx(D_ALWAYS, "ASX_decodeFastPath: Failed to decode refreshRoute\n");
        return 0;
    }
    // Unlike the field-by-field form, the received mode stays on the stream.
    takeMode(stream, mode);
    return decodeItems(stream, true);
}

int MachineStatusSet::do_insert(CV_Specification id, Element* e) {
    if (id != CV_VarAttributedListLocate || !e) return 0;
    return e->to_int(locate);
}

Element* MachineStatusSet::fetch(CV_Specification id) {
    if (id == CV_VarAttributedListLocate) return Element::allocate_int(locate);
    return nullptr;
}

Status* MachineStatusSet::statusOf(const char* machine_name) {
    Machine* m = machineNamed(string(machine_name));
    return m ? statusFor(*m) : nullptr;
}
