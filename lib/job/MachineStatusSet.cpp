// The stream form of a machine status set: the locate flag, the refresh
// mode, then each machine's key, the machine and its Status, closed by the
// end marker. A failed read stops the decoding and fails it; what was read
// before stays in the set.
#include "job/MachineStatusSet.h"

#include <cstring>

#include "fwork/CvStream.h"
#include "sdo/IntegerElement.h"
#include "sdo/StringElement.h"
#include "util/Printer.h"

namespace {
constexpr const char* kLabel = "int MachineStatusSet::decodeItems(CvStream&)";
}

int MachineStatusSet::encode(CvStream& stream) {
    int code = CV_VarAttributedListLocate;
    IntegerElement locate_flag(locate);
    if (!stream.route(code) || !stream.route(locate_flag)) return 0;
    code = CV_VarAttributedListRefreshRoute;
    IntegerElement refresh(CLEAR_LIST);
    if (!stream.route(code) || !stream.route(refresh)) return 0;
    code = CV_VarAttributedListItems;
    if (!stream.route(code)) return 0;
    cursor_t cur = nullptr;
    for (Machine* m = next(cur); m; m = next(cur)) {
        cursor_t at = nullptr;
        Status* status = attribute(*m, at);
        if (!status) cvexcept("Machine %s of a machine status set has no status.", m->name.data());
        StringElement key(m->name);
        if (!stream.route(key) || !stream.route(static_cast<Element&>(*m)) ||
            !stream.route(static_cast<Element&>(*status)))
            return 0;
    }
    StringElement end{string(END_MARKER)};
    return stream.route(end);
}

int MachineStatusSet::decode(CV_Specification id, CvStream& stream) {
    if (id == CV_VarAttributedListItems) return decodeItems(stream);
    if (id != CV_VarAttributedListRefreshRoute) return Context::decode(id, stream);
    Element* e = nullptr;
    int mode = UPDATE_OR_APPEND;
    const bool ok = Element::route_decode(stream, e) && e && e->to_int(mode);
    discard_new_element(e);
    if (!ok) return 0;
    if (mode == CLEAR_LIST) clear();
    return 1;
}

int MachineStatusSet::decodeItems(CvStream& stream) {
    for (;;) {
        Element* key = nullptr;
        if (!Element::route_decode(stream, key) || !key || key->type() != CV_StringType) {
            dprintfx(D_ALWAYS, "ASX_decode: Failed to decode key\n");
            discard_new_element(key);
            return 0;
        }
        string name;
        key->to_string(name);
        discard_new_element(key);
        if (strcmp(name.data(), END_MARKER) == 0) return 1;
        Machine* m = locate ? Machine::find_machine(name.data()) : nullptr;
        if (!m) {
            m = Machine::allocate();
            m->name = name;
            m->get_ref(kLabel);
        }
        Element* into = m;
        if (!Element::route_decode(stream, into)) {
            m->rel_ref(kLabel);
            return 0;
        }
        cursor_t cur = nullptr;
        insert_last(*m, cur);
        Status* status = attribute(*m, cur);
        Element* status_into = status;
        const bool ok = status && Element::route_decode(stream, status_into);
        m->rel_ref(kLabel);
        if (!ok) return 0;
    }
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
    cursor_t cur = nullptr;
    for (Machine* m = next(cur); m; m = next(cur))
        if (Machine::nameCompare(m->name.data(), machine_name) == 0) {
            cursor_t at = nullptr;
            return attribute(*m, at);
        }
    return nullptr;
}
