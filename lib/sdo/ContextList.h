#ifndef CV_SDO_CONTEXTLIST_H
#define CV_SDO_CONTEXTLIST_H

#include "util/CallSite.h"
#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "sdo/Context.h"
#include "sdo/CvFieldIds.h"
#include "sdo/CvStream.h"
#include "util/SimpleVector.h"
#include "util/TypeName.h"
#include "util/UiList.h"
#include "util/string.h"

// The key that ends the members of a list on the wire, sent as a string
// element; no member may have it as its key.
inline constexpr char ENDOFCONTEXTLIST[] = ".end of context list.";

// "<signature> [with Object = <object_name>]": the reference label of a list
// operation.
string context_list_label(const char* signature, const char* object_name);
// The peer's protocol version, a peer without one counting as the newest.
int context_list_peer_version();
// The owner or locate flag a writer sends for a stream setting (0 sends 0,
// 2 the list's own flag, anything else 1).
int context_list_flag_to_send(int setting, int own);
bool is_end_of_context_list(Element* key);
void context_list_fetch_unknown(CV_Specification id);
void context_list_insert_unknown(CV_Specification id, const char* signature);
void context_list_count_refused(int count, unsigned int limit);

// A list of self-describing objects that is itself a context. List by list
// it owns its members (deletes them when they leave), holds one counted
// reference on each, or only points at them.
//
// Ownership is never taken from a peer's word: an owner flag received on a
// stream only makes the list delete the members it created itself while
// reading; members that came from elsewhere are released (when the list
// counts references) or left alone. A member the list holds a counted
// reference on is always released rather than deleted, so that its other
// holders keep it.
//
// Object is a Context subclass with enableRoute(), key(), matches(Element*),
// sub_type(), route(), routeFastPath() and the context lock and reference
// operations; a static Object::locate(Element&) that answers an existing,
// referenced object makes received members be looked up first when the
// list's locate flag is set.
//
// The element types of lists in this build: JobStep, Node, Task,
// CvResourceReq and CvMCluster (instantiated with its record,
// config/CvMCluster.h). The other element types (the scale-across messages
// and allocations, the Quazel machine's components) come with their
// subsystems.
template <class Object>
class ContextList : public Context {
protected:
    // The flags come first: they fill the four bytes the Context base leaves
    // behind its reference count. Owner and locate hold the values a peer
    // sent, which a writer may send on as they came.
    int owner = 0;
    int locate = 0;
    bool _refcnt = true;

private:
    bool owner_received_ = false;

public:
    using cursor_t = typename UiList<Object>::cursor_t;

    ContextList() = default;
    ~ContextList() override;

    // The standard form, framed by Context::route. Reading leaves the
    // stream's refresh mode as it was.
    int route(CvStream& s) override;
    int encode(CvStream& s) override;
    int decode(CV_Specification id, CvStream& s) override;
    Element* fetch(CV_Specification id) override;
    using Context::fetch;
    int insert(CV_Specification id, Element* element) override;
    // The fast form: writes when the stream encodes, reads when it decodes
    // (leaving the received refresh mode on the stream), 0 when it frees.
    int routeFastPath(CvStream& s) override;

    virtual void actionOnInsert(Object*) {}
    virtual void actionOnDelete(Object*) {}
    // The fast form; peers older than 200 get encodeFastPathToPrePellor's.
    virtual int encodeFastPath(CvStream& s);
    // Reads either fast form.
    virtual int decodeFastPath(CvStream& s);
    // The fast form of old peers: a member count instead of the end marker.
    virtual int encodeFastPathToPrePellor(CvStream& s);

    void isOwner() { setOwner(1); }
    void notOwner() { setOwner(0); }
    void doLocate() { locate = 1; }
    void donotLocate() { locate = 0; }
    // Before the list has members: it then neither takes nor releases
    // references.
    void noReferences() { _refcnt = false; }

    // Appends obj (a null obj too: an empty link) and leaves c on its link.
    void insert_last(Object* obj, cursor_t& c);
    void insert_last(Object* obj) {
        cursor_t c = nullptr;
        insert_last(obj, c);
    }
    // Removes members from the front until the list is empty or a link
    // without a member, which is freed too; the links behind it stay.
    void clearList();
    // Empties the list without deleting any member.
    void destroy(cursor_t& c);
    // Appends the members, in order, up to the first link without one.
    void to_vector(SimpleVector<Object*>& out);
    using Context::to_vector;

    // The members in list order, for walking with the list's cursors.
    UiList<Object> list;

protected:
    // Appends a member the list made while reading a stream.
    void appendReceived(Object* obj);
    // The owner flag as a peer sent it.
    void setReceivedOwner(int value) {
        owner = value;
        owner_received_ = true;
    }

private:
    static constexpr int NO_LOCATE_BEFORE = 100;  // peers below it get no locate flag
    static constexpr int END_MARKER_SINCE = 200;  // peers below it get a member count

    void setOwner(int value) {
        owner = value;
        owner_received_ = false;
    }
    // What becomes of a member once it has left the list.
    void letGo(Object* obj, const char* label, bool mayDelete);
    // Removes members from the front as clearList does.
    void removeFromFront();

    // Writes the identifier and value of the owner or locate field.
    int encodeFlagField(CvStream& s, CV_Specification id, int setting, int own, CallSite caller);
    // Writes a new element and releases it.
    static int routeNew(CvStream& s, Element* element);
    static int encodeEndMarker(CvStream& s) { return routeNew(s, Element::allocate_string(ENDOFCONTEXTLIST)); }
    // Writes a member's key element and releases it.
    static int encodeKey(CvStream& s, Object* obj);
    static int encodeFastMember(CvStream& s, Object* obj);
    // Writes locate (unless the peer is too old for it), owner and refresh mode.
    int encodeFastHeader(CvStream& s, int peer_version);

    int decodeRefreshMode(CvStream& s);
    int decodeItems(CvStream& s);
    // Reads the next key; false on a failed read. A null key or the end
    // marker (released here) leaves `key` null: the members are over.
    static bool decodeKey(CvStream& s, Element*& key);
    // The member a received key updates in place, or null. In modes 1 and 2
    // an existing member that matches; else, when the list looks members up,
    // an existing object of the kind, which then joins the list.
    Object* memberToUpdate(Element* key, int mode, const char* handed_over_label);
    Object* findMatch(Element* key);
    Object* locateExisting(Element* key, const char* handed_over_label);
    // Keeps a new member the way `mode` says; false when it is not an Object.
    bool keepNew(Element* received, int mode);
    int decodeStandardMember(CvStream& s, Element* key, int mode);
    int decodeFastMember(CvStream& s, Element* key, int mode, int sub_type);

    static string label(const char* signature);

    // Notes a member the list created itself while reading.
    void noteReceived(const Object* obj);
    // Forgets such a member; false when `obj` was not one.
    bool forgetReceived(const Object* obj);

    // Members the list created itself while reading, in address order;
    // only these may be deleted on the strength of an owner flag a peer
    // sent. A list that counts references releases every member alike, so
    // only a list that does not keeps them (made with the first).
    std::unique_ptr<std::vector<const Object*>> received_;
};

template <class Object>
void ContextList<Object>::noteReceived(const Object* obj) {
    if (_refcnt) return;
    if (!received_) received_ = std::make_unique<std::vector<const Object*>>();
    std::vector<const Object*>& received = *received_;
    auto at = std::lower_bound(received.begin(), received.end(), obj, std::less<const Object*>());
    if (at == received.end() || *at != obj) received.insert(at, obj);
}

template <class Object>
bool ContextList<Object>::forgetReceived(const Object* obj) {
    if (!received_) return false;
    std::vector<const Object*>& received = *received_;
    auto at = std::lower_bound(received.begin(), received.end(), obj, std::less<const Object*>());
    if (at == received.end() || *at != obj) return false;
    received.erase(at);
    return true;
}

template <class Object>
string ContextList<Object>::label(const char* signature) {
    return context_list_label(signature, type_name_of<Object>());
}

template <class Object>
ContextList<Object>::~ContextList() {
    removeFromFront();
    list.destroy();
}

template <class Object>
void ContextList<Object>::insert_last(Object* obj, cursor_t& c) {
    static const string appending =
        label("void ContextList<Object>::insert_last(Object*, typename UiList<Element>::cursor_t&)");
    list.insert_last(obj, c);
    if (!obj) return;
    forgetReceived(obj);
    actionOnInsert(obj);
    if (_refcnt) obj->get_ref(appending.data());
}

template <class Object>
void ContextList<Object>::appendReceived(Object* obj) {
    insert_last(obj);
    noteReceived(obj);
}

template <class Object>
void ContextList<Object>::letGo(Object* obj, const char* releaseLabel, bool mayDelete) {
    bool created_here = forgetReceived(obj);
    actionOnDelete(obj);
    if (_refcnt)
        obj->rel_ref(releaseLabel);
    else if (mayDelete && owner && (created_here || !owner_received_))
        delete obj;
}

template <class Object>
void ContextList<Object>::removeFromFront() {
    static const string clearing = label("void ContextList<Object>::clearList()");
    while (list.size() > 0) {
        Object* obj = list.delete_first();
        if (!obj) break;
        letGo(obj, clearing.data(), true);
    }
}

template <class Object>
void ContextList<Object>::clearList() {
    removeFromFront();
}

template <class Object>
void ContextList<Object>::destroy(cursor_t& c) {
    static const string destroying =
        label("void ContextList<Object>::destroy(typename UiList<Element>::cursor_t&)");
    while (list.size() > 0) {
        Object* obj = list.first();
        if (!obj) break;
        list.delete_first();
        letGo(obj, destroying.data(), false);
    }
    list.destroy(c);
}

template <class Object>
void ContextList<Object>::to_vector(SimpleVector<Object*>& out) {
    list.traverse([&out](Object* obj) { out.insert(obj); });
}

// ---- stream form ----

template <class Object>
int ContextList<Object>::route(CvStream& s) {
    if (!s.decoding()) return Context::route(s);
    const int saved = s.refreshRoute();
    const int rc = Context::route(s);
    s.setRefreshRoute(saved);
    return rc;
}

template <class Object>
int ContextList<Object>::routeFastPath(CvStream& s) {
    if (s.encoding()) return encodeFastPath(s);
    if (s.decoding()) return decodeFastPath(s);
    return 0;
}

template <class Object>
int ContextList<Object>::routeNew(CvStream& s, Element* element) {
    const int ok = element->route(s);
    element->deallocate();
    return ok;
}

template <class Object>
int ContextList<Object>::encodeFlagField(CvStream& s, CV_Specification id, int setting, int own,
                                         CallSite caller) {
    if (setting == 2) return route_variable(s, id, caller);
    int code = id;
    return s.route(code) && routeNew(s, Element::allocate_int(context_list_flag_to_send(setting, own)));
}

template <class Object>
int ContextList<Object>::encodeKey(CvStream& s, Object* obj) {
    Element* key = obj->key();
    return key && routeNew(s, key);
}

template <class Object>
int ContextList<Object>::encode(CvStream& s) {
    const CallSite here = CallSite::current();
    if (context_list_peer_version() >= NO_LOCATE_BEFORE &&
        !encodeFlagField(s, CV_VarContextListLocate, s.routeListLocate(), locate, here))
        return 0;
    if (!encodeFlagField(s, CV_VarContextListOwner, s.routeListOwner(), owner, here)) return 0;
    int id = CV_VarContextListRefreshRoute;
    if (!s.route(id) || !routeNew(s, Element::allocate_int(s.refreshRoute()))) return 0;
    id = CV_VarContextListItems;
    if (!s.route(id)) return 0;
    cursor_t c = nullptr;
    for (Object* obj = list.next(c); obj; obj = list.next(c)) {
        if (!obj->enableRoute() || !s.routeEnabled(obj)) continue;
        if (!encodeKey(s, obj)) return 0;
        obj->contextReadLock(&s);
        const int ok = obj->route(s);
        obj->contextUnLock(&s);
        if (!ok) return 0;
    }
    return encodeEndMarker(s);
}

template <class Object>
int ContextList<Object>::encodeFastMember(CvStream& s, Object* obj) {
    if (!encodeKey(s, obj)) return 0;
    int sub_type = obj->sub_type();
    if (!s.route(sub_type)) return 0;
    obj->contextReadLock(&s);
    const int ok = obj->routeFastPath(s);
    obj->contextUnLock(&s);
    return ok;
}

template <class Object>
int ContextList<Object>::encodeFastHeader(CvStream& s, int peer_version) {
    int locate_sent = context_list_flag_to_send(s.routeListLocate(), locate);
    int owner_sent = context_list_flag_to_send(s.routeListOwner(), owner);
    int mode = s.refreshRoute();
    if (peer_version >= NO_LOCATE_BEFORE && !s.route(locate_sent)) return 0;
    return s.route(owner_sent) && s.route(mode);
}

template <class Object>
int ContextList<Object>::encodeFastPath(CvStream& s) {
    const int peer_version = context_list_peer_version();
    if (peer_version < END_MARKER_SINCE) return encodeFastPathToPrePellor(s);
    if (!encodeFastHeader(s, peer_version)) return 0;
    cursor_t c = nullptr;
    for (Object* obj = list.next(c); obj; obj = list.next(c))
        if (obj->enableRoute() && s.routeEnabled(obj) && !encodeFastMember(s, obj)) return 0;
    return encodeEndMarker(s);
}

template <class Object>
int ContextList<Object>::encodeFastPathToPrePellor(CvStream& s) {
    if (!encodeFastHeader(s, context_list_peer_version())) return 0;
    std::vector<Object*> sent;
    cursor_t c = nullptr;
    for (Object* obj = list.next(c); obj; obj = list.next(c))
        if (obj->enableRoute() && s.routeEnabled(obj)) sent.push_back(obj);
    int count = static_cast<int>(sent.size());
    if (!s.route(count)) return 0;
    for (Object* obj : sent)
        if (!encodeFastMember(s, obj)) return 0;
    return 1;
}

template <class Object>
int ContextList<Object>::decode(CV_Specification id, CvStream& s) {
    switch (id) {
    case CV_VarContextListRefreshRoute: return decodeRefreshMode(s);
    case CV_VarContextListItems: return decodeItems(s);
    case CV_VarContextListOwner: {
        const int ok = Context::decode(id, s);
        if (ok) owner_received_ = true;
        return ok;
    }
    default: return Context::decode(id, s);
    }
}

template <class Object>
int ContextList<Object>::decodeRefreshMode(CvStream& s) {
    Element* value = nullptr;
    if (!Element::route_decode(s, value)) return 0;
    int mode = 0;
    const int converted = value->to_int(mode);
    discard_new_element(value);
    if (!converted) return 0;
    s.setRefreshRoute(mode);
    if (mode == NetRecordStream::CLEAR_LIST) clearList();
    return 1;
}

template <class Object>
bool ContextList<Object>::decodeKey(CvStream& s, Element*& key) {
    key = nullptr;
    if (!Element::route_decode(s, key)) return false;
    if (is_end_of_context_list(key)) {
        discard_new_element(key);
        key = nullptr;
    }
    return true;
}

template <class Object>
Object* ContextList<Object>::findMatch(Element* key) {
    cursor_t c = nullptr;
    for (Object* obj = list.next(c); obj; obj = list.next(c))
        if (obj->matches(key)) return obj;
    return nullptr;
}

template <class Object>
Object* ContextList<Object>::locateExisting(Element* key, const char* handed_over_label) {
    if constexpr (requires(Element & k) { Object::locate(k); }) {
        Object* found = Object::locate(*key);
        if (!found) return nullptr;
        insert_last(found);
        found->rel_ref(handed_over_label);
        return found;
    } else {
        (void)key;
        (void)handed_over_label;
        return nullptr;
    }
}

template <class Object>
Object* ContextList<Object>::memberToUpdate(Element* key, int mode, const char* handed_over_label) {
    Object* obj = nullptr;
    if (mode == NetRecordStream::UPDATE_OR_APPEND || mode == NetRecordStream::UPDATE_ONLY) obj = findMatch(key);
    if (!obj && mode != NetRecordStream::UPDATE_ONLY && locate) obj = locateExisting(key, handed_over_label);
    return obj;
}

template <class Object>
bool ContextList<Object>::keepNew(Element* received, int mode) {
    auto* obj = dynamic_cast<Object*>(received);
    if (!obj || mode == NetRecordStream::UPDATE_ONLY) {
        discard_new_element(received);
        return obj != nullptr;
    }
    appendReceived(obj);
    return true;
}

template <class Object>
int ContextList<Object>::decodeStandardMember(CvStream& s, Element* key, int mode) {
    static const string handed_over = label("int ContextList<Object>::decode(CV_Specification, CvStream&)");
    Element* member = memberToUpdate(key, mode, handed_over.data());
    if (member) return Element::route_decode(s, member);
    return Element::route_decode(s, member) && keepNew(member, mode);
}

template <class Object>
int ContextList<Object>::decodeItems(CvStream& s) {
    const int mode = s.refreshRoute();
    for (;;) {
        Element* key = nullptr;
        if (!decodeKey(s, key)) return 0;
        if (!key) return 1;
        const int ok = decodeStandardMember(s, key, mode);
        discard_new_element(key);
        if (!ok) return 0;
    }
}

template <class Object>
int ContextList<Object>::decodeFastMember(CvStream& s, Element* key, int mode, int sub_type) {
    static const string handed_over = label("int ContextList<Object>::decodeFastPath(CvStream&)");
    if (Object* obj = memberToUpdate(key, mode, handed_over.data())) return obj->routeFastPath(s);
    Context* made = Context::allocate_context(static_cast<CV_Type>(sub_type));
    auto* obj = dynamic_cast<Object*>(made);
    if (!obj || !obj->routeFastPath(s)) {
        discard_new_element(made);
        return 0;
    }
    return keepNew(obj, mode);
}

template <class Object>
int ContextList<Object>::decodeFastPath(CvStream& s) {
    const int peer_version = context_list_peer_version();
    // A peer too old for the locate flag sends none, as it is sent none.
    int received_locate = locate;
    int received_owner = 0;
    if ((peer_version >= NO_LOCATE_BEFORE && !s.route(received_locate)) || !s.route(received_owner)) {
        s.setRefreshRoute(NetRecordStream::UPDATE_OR_APPEND);
        return 0;
    }
    locate = received_locate;
    setReceivedOwner(received_owner);
    int mode = NetRecordStream::UPDATE_OR_APPEND;
    const int mode_read = s.route(mode);
    s.setRefreshRoute(mode_read ? mode : NetRecordStream::UPDATE_OR_APPEND);
    if (!mode_read) return 0;
    if (mode == NetRecordStream::CLEAR_LIST) clearList();

    int remaining = -1;  // no count: up to the end marker
    if (peer_version < END_MARKER_SINCE) {
        if (!s.route(remaining)) return 0;
        if (remaining <= 0) return 1;
        if (static_cast<unsigned int>(remaining) > s.vector_limit()) {
            context_list_count_refused(remaining, s.vector_limit());
            return 0;
        }
    }
    while (remaining != 0) {
        Element* key = nullptr;
        if (!decodeKey(s, key)) return 0;
        if (!key) return 1;
        int sub_type = 0;
        const int ok = s.route(sub_type) && decodeFastMember(s, key, mode, sub_type);
        discard_new_element(key);
        if (!ok) return 0;
        if (remaining > 0) --remaining;
    }
    return 1;
}

template <class Object>
Element* ContextList<Object>::fetch(CV_Specification id) {
    switch (id) {
    case CV_VarContextListOwner: return Element::allocate_int(owner);
    case CV_VarContextListLocate: return Element::allocate_int(locate);
    default: context_list_fetch_unknown(id); return nullptr;
    }
}

template <class Object>
int ContextList<Object>::insert(CV_Specification id, Element* element) {
    static const string inserting = label("int ContextList<Object>::insert(CV_Specification, Element*)");
    int value = 0;
    switch (id) {
    case CV_VarContextListOwner:
        if (element && element->to_int(value)) setOwner(value);
        break;
    case CV_VarContextListLocate:
        if (element && element->to_int(value)) locate = value;
        break;
    default: context_list_insert_unknown(id, inserting.data()); break;
    }
    if (element) element->deallocate();
    return 1;
}

#endif
