/*
 * Keeps one resource's amount and resolution state per level in two vectors that grow together.
 * The setters and set_mpl_id go through ensureLevel before they touch a level, while the const
 * getters never grow anything and answer 0 or REQ_NOT_RESOLVED for a level not there yet. Encoding
 * and inserting work on level 0 whatever level is in force.
 */
#include "job/CvResourceReq.h"

#include "sdo/CvStream.h"

CvResourceReq::CvResourceReq(const string& n, unsigned long a) : _name(n) {
    _amounts[0] = a;
    _req_state[0] = REQ_NOT_RESOLVED;
}

bool CvResourceReq::matches(Element* key) {
    if (!key || key->type() != CV_StringType) return false;
    string text;
    return key->to_string(text) == _name;
}

void CvResourceReq::ensureLevel(int level) {
    if (_amounts.size() == 0) {
        _amounts[0] = 0;
        _req_state[0] = REQ_NOT_RESOLVED;
    }
    // With one level of amount 4, ensureLevel(2) adds levels 1 and 2, both 4 and unresolved. The
    // copy is made once: a later change of level 0 does not reach levels that already exist.
    while (_amounts.size() <= level) {
        const int at = _amounts.size();
        _amounts[at] = _amounts[0];
        _req_state[at] = REQ_NOT_RESOLVED;
    }
}

unsigned long CvResourceReq::amount() const {
    return _mpl_id < _amounts.size() ? _amounts[_mpl_id] : 0;
}

void CvResourceReq::amount(unsigned long a) {
    ensureLevel(_mpl_id);
    _amounts[_mpl_id] = a;
}

void CvResourceReq::set_mpl_id(int level) {
    if (level < 0) level = 0;
    ensureLevel(level);
    _mpl_id = level;
}

CvResourceReq::req_state CvResourceReq::state() const {
    return _mpl_id < _req_state.size() ? _req_state[_mpl_id] : REQ_NOT_RESOLVED;
}

void CvResourceReq::state(req_state s) {
    ensureLevel(_mpl_id);
    _req_state[_mpl_id] = s;
}

void CvResourceReq::resetStates() {
    // Only the states go back; the amounts and the level in force stay.
    for (int i = 0; i < _req_state.size(); i++) _req_state[i] = REQ_NOT_RESOLVED;
}

// Level 0 travels; the other levels are the scheduler's own.
int CvResourceReq::encode(CvStream& stream) {
    return route_variable(stream, CV_VarResourceReqName) && route_variable(stream, CV_VarResourceReqAmount) &&
           route_variable(stream, CV_VarResourceReqFloating);
}

Element* CvResourceReq::fetch(CV_Specification id) {
    switch (id) {
    case CV_VarResourceReqName: return Element::allocate_string(_name);
    case CV_VarResourceReqAmount:
        return Element::allocate_int64(static_cast<long>(_amounts.size() ? _amounts[0] : 0));
    case CV_VarResourceReqFloating: return Element::allocate_int(_floating ? 1 : 0);
    default: return nullptr;
    }
}

int CvResourceReq::do_insert(CV_Specification id, Element* element) {
    if (!element) return 0;
    switch (id) {
    case CV_VarResourceReqName:
        if (element->type() != CV_StringType) return 0;
        element->to_string(_name);
        return 1;
    case CV_VarResourceReqAmount: {
        long a = 0;
        // A negative amount is refused because the cast to unsigned below would turn -1 into a
        // huge requirement. The old amount then stays as it was.
        if (!element->to_int64(a) || a < 0) return 0;
        ensureLevel(0);
        _amounts[0] = static_cast<unsigned long>(a);
        return 1;
    }
    case CV_VarResourceReqFloating: {
        int f = 0;
        if (!element->to_int(f)) return 0;
        _floating = f != 0;
        return 1;
    }
    default: return 0;
    }
}
