/*
 * Holds the parts of the list template that do not depend on the member type, mainly the choices
 * that shape its stream form and its messages.
 */
#include "sdo/ContextList.h"

#include <cstdio>

#include "sdo/PeerProtocolVersion.h"
#include "util/Printer.h"

string context_list_label(const char* signature, const char* object_name) {
    string label(signature);
    label += " [with Object = ";
    label += object_name;
    label += "]";
    return label;
}

int context_list_peer_version() {
    int version = cv_peer_protocol_version();
    return version == CV_NO_PEER_VERSION ? CV_UNVERSIONED_PEER_VERSION : version;
}

int context_list_flag_to_send(int setting, int own) {
    // With own at 0, setting 2 sends 0 while settings 1 and 3 both send 1.
    if (setting == 0) return 0;
    if (setting == 2) return own;
    return 1;
}

bool is_end_of_context_list(Element* key) {
    // A null key is not the marker; decodeKey() passes it on as null, which ends the members as
    // well.
    if (!key || key->type() != CV_StringType) return false;
    string text;
    key->to_string(text);
    return strcmpx(text.data(), ENDOFCONTEXTLIST) == 0;
}

void context_list_fetch_unknown(CV_Specification id) {
    dprintfx(0x81, 34, 8, "%s: 2539-591 %s (%d) not recognized by fetch()\n", dprintf_command(),
             specification_name(id).data(), static_cast<int>(id));
}

void context_list_insert_unknown(CV_Specification id, const char* signature) {
    string name = specification_name(id);
    fprintf(stderr, "%s(%d) not recognized by %s\n", name.data(), static_cast<int>(id), signature);
    dprintfx(0x81, 34, 9, "%s: 2539-592 %s (%d) not recognized by insert()\n", dprintf_command(), name.data(),
             static_cast<int>(id));
}

// A count equal to the limit is still read: with a limit of 100, 101 is the first one refused.
void context_list_count_refused(int count, unsigned int limit) {
    dprintfx(D_ALWAYS, "%s: element list of %d members refused: more than %u\n", dprintf_command(), count, limit);
}
