/*
 * Holds an environment as an outside index or as a list of its own, with the sign of _index
 * telling which. Every change of form passes through freeOwnList, and decoding rebuilds the same
 * form from the index followed by the entries.
 */
#include "job/EnvRef.h"

#include "sdo/CvStream.h"
#include "sdo/StringElement.h"

EnvRef::~EnvRef() { freeOwnList(); }

void EnvRef::freeOwnList() {
    // Ownership is read from _index, so this has to run before _index changes. Going from -1 to 3
    // first would leave the list undeleted.
    if (_index < 0) delete _list;
    _list = nullptr;
}

void EnvRef::setEntries(const Vector<string>& entries) {
    freeOwnList();
    _index = -1;
    _list = new Vector<string>(0, 5);
    _list->insert(static_cast<const SimpleVector<string>&>(entries));
}

void EnvRef::addEntry(const string& entry) {
    if (_index >= 0) setIndex(-1);
    if (!_list) _list = new Vector<string>(0, 5);
    _list->insert(entry);
}

void EnvRef::setIndex(int index) {
    freeOwnList();
    _index = index;
}

// The entries travel one by one, each behind its own field identifier, so
// that a list of any length needs no array element.
int EnvRef::encode(CvStream& stream) {
    // The index has to go first, because decoding it empties the list and would drop entries that
    // came earlier.
    if (!route_variable(stream, CV_VarEnvRefIndex)) return 0;
    if (_index >= 0 || !_list) return 1;
    for (int i = 0; i < _list->size(); i++) {
        int id = CV_VarEnvRefEntry;
        StringElement entry((*_list)[i]);
        if (!stream.route(id) || !entry.route(stream)) return 0;
    }
    return 1;
}

int EnvRef::decode(CV_Specification id, CvStream& stream) {
    if (id == CV_VarEnvRefIndex) {
        // A received list starts empty; entries follow the index.
        freeOwnList();
        // do_insert ignores a negative index, so an object that held index 3 becomes a list again
        // only through this reset.
        _index = -1;
    }
    return Context::decode(id, stream);
}

Element* EnvRef::fetch(CV_Specification id) {
    if (id == CV_VarEnvRefIndex) return Element::allocate_int(_index);
    return nullptr;
}

int EnvRef::do_insert(CV_Specification id, Element* element) {
    if (!element) return 0;
    if (id == CV_VarEnvRefIndex) {
        int index = -1;
        if (!element->to_int(index)) return 0;
        if (index >= 0) setIndex(index);
        return 1;
    }
    if (id == CV_VarEnvRefEntry && element->type() == CV_StringType) {
        string entry;
        addEntry(element->to_string(entry));
        return 1;
    }
    return 0;
}
