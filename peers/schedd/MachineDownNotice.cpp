/*
 * Decodes two typed elements in a fixed order, the step id and then the machine names, and
 * discards each element once its content is copied out.
 */
#include "MachineDownNotice.h"

#include "sdo/CvStream.h"
#include "sdo/Element.h"
#include "util/Vector.h"

namespace {

// One element of `type` read off the stream, or null.
Element* readElement(CvStream& stream, CV_Type type) {
    Element* e = nullptr;
    if (!Element::route_decode(stream, e) || !e) return nullptr;
    if (e->type() == type) return e;
    // An element of another type is discarded here, since the caller gets only null and could not
    // release it.
    discard_new_element(e);
    return nullptr;
}

}  // namespace

bool read_machine_down_notice(CvStream& stream, string& step_id, std::vector<std::string>& machines) {
    Element* id = readElement(stream, CV_StringType);
    if (!id) return false;
    id->to_string(step_id);
    discard_new_element(id);
    Element* names = readElement(stream, CV_ArrayType);
    if (!names) return false;
    Vector<string> texts(0, 5);
    const bool listed = names->to_vector(texts) != 0;
    discard_new_element(names);
    // Names from an earlier use of the caller's vector must not mix with these.
    machines.clear();
    for (int i = 0; i < texts.size(); ++i) machines.push_back(texts[i].data());
    return listed;
}
