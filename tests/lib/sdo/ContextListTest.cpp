/*
 * Checks ContextList, which can count references on its members, own them, and travel over a
 * stream in a standard and a fast form. TestStep and TestCluster are members that report reference
 * changes, deletions and read locks to the static counters in MemberBook. The fixture registers
 * allocators for both kinds, since a reading list has to create members from the sub-type it
 * receives. encoded() and decoded() run a list through memory, and contents() shows the result as
 * pairs of id and payload. The counters are shared, so tests reset them before the part they
 * measure.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "../fwork/StreamTestSupport.h"
#include "sdo/ContextFactory.h"
#include "sdo/ContextList.h"
#include "sdo/IntegerElement.h"
#include "sdo/PeerProtocolVersion.h"
#include "util/Printer.h"

// What the test members went through: reference changes with their labels,
// deletions and the context read locks held while they were written.
struct MemberBook {
    static int gets, rels, deleted, live, open_locks, max_open_locks;
    // Gets and releases share this list in the order they happen, so labels.back() is the latest
    // change of either kind.
    static std::vector<std::string> labels;
    // Leaves live alone: tests call this between cases, and their final check for live == 0 still
    // has to see a member leaked by an earlier case. SetUp zeroes live separately.
    static void reset() {
        gets = rels = deleted = open_locks = max_open_locks = 0;
        labels.clear();
    }
};
int MemberBook::gets, MemberBook::rels, MemberBook::deleted, MemberBook::live, MemberBook::open_locks,
    MemberBook::max_open_locks;
std::vector<std::string> MemberBook::labels;

constexpr auto FIELD_ID = static_cast<CV_Specification>(90001);
constexpr auto FIELD_PAYLOAD = static_cast<CV_Specification>(90002);

// A member with a key (its id) and one field of data, in both stream forms.
class TestStep : public Context {
public:
    // The default values let the factory make a blank member that decoding then fills in. Such a
    // member counts in live like one built by hand.
    explicit TestStep(int id = 0, int payload = 0) : id(id), payload(payload) { ++MemberBook::live; }
    ~TestStep() override {
        ++MemberBook::deleted;
        --MemberBook::live;
    }
    CV_Type sub_type() const override { return CV_StepType; }

    int enableRoute() { return routable; }
    Element* key() { return Element::allocate_int(id); }
    // A key that to_int() cannot convert matches nothing, because the && stops before v is
    // compared.
    int matches(Element* k) {
        int v = 0;
        return k->to_int(v) && v == id;
    }
    // The standard form puts the field's number before each value, so fetch() and do_insert() must
    // know the same two fields. Id 7 and payload 70 travel as 90001, 29, 7, 90002, 29, 70.
    int encode(CvStream& s) override { return route_variable(s, FIELD_ID) && route_variable(s, FIELD_PAYLOAD); }
    Element* fetch(CV_Specification f) override {
        if (f == FIELD_ID) return Element::allocate_int(id);
        if (f == FIELD_PAYLOAD) return Element::allocate_int(payload);
        return nullptr;
    }
    int do_insert(CV_Specification f, Element* e) override {
        if (f == FIELD_ID) return e->to_int(id);
        if (f == FIELD_PAYLOAD) return e->to_int(payload);
        return 0;
    }
    // One line serves both directions, since the stream decides whether route() reads or writes.
    // No field numbers travel here, so the order id, payload is itself the format.
    int routeFastPath(CvStream& s) override { return s.route(id) && s.route(payload); }

    int get_ref(const char* label) override {
        ++MemberBook::gets;
        MemberBook::labels.push_back(label ? label : "");
        return Context::get_ref(label);
    }
    int rel_ref(const char* label) override {
        ++MemberBook::rels;
        MemberBook::labels.push_back(label ? label : "");
        return Context::rel_ref(label);
    }
    // Keeps the highest number of locks open at the same time. A maximum of 1 after two members
    // were written shows that the first lock was given back before the second was taken.
    void contextReadLock(CvStream*) override {
        if (++MemberBook::open_locks > MemberBook::max_open_locks)
            MemberBook::max_open_locks = MemberBook::open_locks;
    }
    void contextUnLock(CvStream*) override { --MemberBook::open_locks; }

    int id, payload;
    bool routable = true;
};

// A member kind whose existing objects a received key can be looked up
// among; the registry holds one reference on each object it knows.
class TestCluster : public TestStep {
public:
    using TestStep::TestStep;
    CV_Type sub_type() const override { return CV_MClusterType; }
    // The reference taken here belongs to the caller, which has to give it back once the list
    // holds its own. A key that is no integer or is not registered answers null and takes no
    // reference.
    static TestCluster* locate(Element& key) {
        int v = 0;
        if (!key.to_int(v)) return nullptr;
        auto it = known.find(v);
        if (it == known.end()) return nullptr;
        it->second->get_ref("locate");
        return it->second;
    }
    static std::map<int, TestCluster*> known;
};
std::map<int, TestCluster*> TestCluster::known;

namespace {

using Words = std::vector<int64_t>;
// The tables use 64-bit words so that this negative marker cannot collide with any 32-bit value
// that travels.
constexpr int64_t END = -1000;  // stands for the end marker in a word table

// The end marker as a string element, worked out by hand: type 55, length
// 21, the text, three bytes of padding.
const Bytes END_MARKER = {0x00, 0x00, 0x00, 0x37, 0x00, 0x00, 0x00, 0x15, 0x2e, 0x65, 0x6e,
                          0x64, 0x20, 0x6f, 0x66, 0x20, 0x63, 0x6f, 0x6e, 0x74, 0x65, 0x78,
                          0x74, 0x20, 0x6c, 0x69, 0x73, 0x74, 0x2e, 0x00, 0x00, 0x00};

// Turns each word into four bytes, most significant first: 90001 is 0x00015f91 and becomes 00 01
// 5f 91. END expands to the 32 bytes of the marker instead.
Bytes bytes_of(const Words& words) {
    Bytes out;
    for (int64_t w : words) {
        if (w == END) {
            out.insert(out.end(), END_MARKER.begin(), END_MARKER.end());
            continue;
        }
        auto v = static_cast<uint32_t>(w);
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<unsigned char>(v >> shift));
    }
    return out;
}

enum class Form { Standard, Fast };

// Sets the peer version for one scope. The destructor also runs when a failed ASSERT leaves the
// test early, so the setting does not reach the next case.
struct PeerVersion {
    explicit PeerVersion(int v) { cv_set_peer_protocol_version(v); }
    ~PeerVersion() { cv_set_peer_protocol_version(CV_NO_PEER_VERSION); }
};

class ContextListTest : public ::testing::Test {
protected:
    void SetUp() override {
        MemberBook::reset();
        MemberBook::live = 0;
        context_factory()->add_context_allocator(CV_StepType, [] { return static_cast<Context*>(new TestStep); });
        context_factory()->add_context_allocator(CV_MClusterType,
                                                 [] { return static_cast<Context*>(new TestCluster); });
        printer.setSink(&sink);
        // The previous default printer has to come back in TearDown, because printer and sink are
        // members and die with the fixture.
        old = Printer::setDefPrinter(&printer);
    }
    void TearDown() override {
        Printer::setDefPrinter(old);
        cv_set_peer_protocol_version(CV_NO_PEER_VERSION);
        EXPECT_EQ(MemberBook::open_locks, 0);
    }

    // Writes `list` in `form` and answers the record's bytes.
    template <class T>
    static Bytes encoded(ContextList<T>& list, Form form, CvStream& out) {
        int ok = form == Form::Standard ? list.route(out) : list.routeFastPath(out);
        // EXPECT and not ASSERT, since a failed ASSERT returns without a value and cannot be used
        // in a function that answers one.
        EXPECT_EQ(ok, 1);
        out.endofrecord(TRUE);
        return written(out);
    }
    // The refresh mode is sent as given. The other two settings choose which flag goes out: 0
    // sends 0, 2 sends the list's own value, and 1 or 5 send 1, as FlagSettingsOfTheStream checks.
    static void configure(CvStream& out, int refresh, int locate_setting, int owner_setting) {
        out.setRefreshRoute(refresh);
        out.setRouteListLocate(locate_setting);
        out.setRouteListOwner(owner_setting);
    }
    // Reads `bytes` into `list` in `form`; answers what the read answered.
    template <class T>
    static int decoded(ContextList<T>& list, Form form, const Bytes& bytes, int* mode_after = nullptr,
                       int mode_before = 99) {
        CvStream in(bytes.data(), bytes.size());
        // Gives the stream a recognizable mode, so that the caller can see whether the read
        // changed it. After a standard read 99 is still there; a fast read leaves the mode that it
        // received.
        in.setRefreshRoute(mode_before);
        int ok;
        if (form == Form::Standard) {
            // The element handed over is the list itself, so the standard read fills this list
            // rather than making a new one.
            Element* e = &list;
            ok = Element::route_decode(in, e);
        } else {
            ok = list.routeFastPath(in);
        }
        if (mode_after) *mode_after = in.refreshRoute();
        return ok;
    }
    template <class T>
    static std::vector<std::pair<int, int>> contents(ContextList<T>& list) {
        std::vector<std::pair<int, int>> out;
        // A null cursor starts at the front. The loop ends at the first null member, so an empty
        // link would end the result as well.
        typename ContextList<T>::cursor_t c = nullptr;
        for (T* m = list.list.next(c); m; m = list.list.next(c))
            out.emplace_back(m->id, m->payload);
        return out;
    }

    Printer printer;
    CaptureSink sink;
    Printer* old = nullptr;
};

// Records the hooks a derived list is given.
class HookedList : public ContextList<TestStep> {
public:
    void actionOnInsert(TestStep* m) override { inserted.push_back(m->id); }
    // Reads the member's id, so the list has to call this before it releases or deletes the
    // member.
    void actionOnDelete(TestStep* m) override { removed.push_back(m->id); }
    std::vector<int> inserted, removed;
};

const std::string APPEND_LABEL =
    "void ContextList<Object>::insert_last(Object*, typename UiList<Element>::cursor_t&) [with Object = TestStep]";
const std::string CLEAR_LABEL = "void ContextList<Object>::clearList() [with Object = TestStep]";
const std::string DESTROY_LABEL =
    "void ContextList<Object>::destroy(typename UiList<Element>::cursor_t&) [with Object = TestStep]";

TEST_F(ContextListTest, NewListIsAContextThatCountsReferences) {
    ContextList<TestStep> list;
    EXPECT_EQ(list.type(), CV_ContextType);
    EXPECT_EQ(list.sub_type(), CV_ContextType);
    auto* m = new TestStep(1);
    list.insert_last(m);
    // A new member starts without references, so this one is the list's.
    EXPECT_EQ(m->display_ref(), 1);
    ASSERT_EQ(MemberBook::labels.size(), 1u);
    EXPECT_EQ(MemberBook::labels[0], APPEND_LABEL);
    for (CV_Specification id : {CV_VarContextListOwner, CV_VarContextListLocate}) {
        Element* e = list.fetch(id);
        // Starting from -1 shows that the 0 came from the element. The fetched element belongs to
        // the caller, who must deallocate it.
        int v = -1;
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(e->to_int(v));
        EXPECT_EQ(v, 0);
        e->deallocate();
    }
}

// What clearing does to a member that somebody else also holds, by the
// list's owner and counting settings.
TEST_F(ContextListTest, ClearingByOwnershipAndCounting) {
    // With both settings off, clearing just forgets the member. An owner that does not count
    // deletes it outright, hence no releases. With counting on, owner or not, there is one
    // release, and the member is deleted only if that was its last reference.
    struct Case {
        bool owner, counting;
        bool outside_holder;
        bool deleted;
        int releases;
    } cases[] = {
        {false, false, false, false, 0},
        {false, true, true, false, 1},
        {false, true, false, true, 1},  // the list held the last reference
        {true, false, false, true, 0},
        // A counting owner releases rather than deletes: the other holder
        // keeps the member.
        {true, true, true, false, 1},
        {true, true, false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "owner " << c.owner << " counting " << c.counting << " held " << c.outside_holder);
        MemberBook::reset();
        auto* m = new TestStep(4);
        if (c.outside_holder) m->get_ref("outside");
        HookedList list;
        // Called for its effect: it makes the list an owner. Counting has to be switched off
        // before the append below, because insert_last() is what takes the reference.
        if (c.owner) list.isOwner();
        if (!c.counting) list.noReferences();
        list.insert_last(m);
        list.clearList();
        EXPECT_EQ(list.list.size(), 0);
        EXPECT_EQ(list.removed, std::vector<int>{4});
        EXPECT_EQ(MemberBook::deleted, c.deleted ? 1 : 0);
        EXPECT_EQ(MemberBook::rels, c.releases);
        // Without a release the labels may be empty, and back() on an empty vector is undefined.
        if (c.releases) {
            EXPECT_EQ(MemberBook::labels.back(), CLEAR_LABEL);
        }
        // Dispose of a survivor so that live can return to 0. Giving back the outside reference
        // deletes it; a member without references has to be deleted directly.
        if (!c.deleted) {
            if (c.outside_holder)
                m->rel_ref("outside");
            else
                delete m;
        }
    }
    EXPECT_EQ(MemberBook::live, 0);
}

TEST_F(ContextListTest, DestroyNeverDeletes) {
    std::vector<TestStep*> members = {new TestStep(1), new TestStep(2)};
    for (TestStep* m : members)
        m->get_ref("outside");
    {
        HookedList list;
        list.isOwner();
        for (TestStep* m : members)
            list.insert_last(m);
        ContextList<TestStep>::cursor_t c = nullptr;
        // Takes each member off, calls the hook and gives back the list's reference, although the
        // list is an owner. The outside references keep the members alive.
        list.destroy(c);
        EXPECT_EQ(list.list.size(), 0);
        EXPECT_EQ(list.removed, (std::vector<int>{1, 2}));
        EXPECT_EQ(list.inserted, (std::vector<int>{1, 2}));
    }
    EXPECT_EQ(MemberBook::deleted, 0);
    // The list's destructor has run by now, but it found the list empty and so added no label
    // after destroy()'s.
    EXPECT_EQ(MemberBook::labels.back(), DESTROY_LABEL);
    for (TestStep* m : members) {
        EXPECT_EQ(m->display_ref(), 1);
        m->rel_ref("outside");
    }
}

TEST_F(ContextListTest, EmptyLinkStopsClearing) {
    auto* first = new TestStep(1);
    auto* behind = new TestStep(2);
    behind->get_ref("outside");
    {
        ContextList<TestStep> list;
        ContextList<TestStep>::cursor_t c = nullptr;
        list.insert_last(first, c);
        list.insert_last(nullptr, c);
        EXPECT_EQ(c->elem, nullptr);  // the cursor is on the new link
        list.insert_last(behind, c);
        EXPECT_EQ(MemberBook::gets, 3);  // the outside one and two appends: none for the empty link
        // Takes off step 1, whose only reference was the list's, so it is deleted. Then it takes
        // off the empty link and stops there. Step 2 stays on the list with two references until
        // the list's destructor gives one back.
        list.clearList();
        EXPECT_EQ(list.list.size(), 1);
        EXPECT_EQ(list.list.first(), behind);
        EXPECT_EQ(behind->display_ref(), 2);
        EXPECT_EQ(MemberBook::deleted, 1);
    }
    EXPECT_EQ(behind->display_ref(), 1);
    behind->rel_ref("outside");
    EXPECT_EQ(MemberBook::live, 0);
}

TEST_F(ContextListTest, ToVectorStopsAtTheFirstEmptyLink) {
    ContextList<TestStep> list;
    // The members live on the stack. A counting list would release its reference, the only one
    // they have, and so delete objects that were never made with new.
    list.noReferences();
    TestStep a(1), b(2), c(3);
    list.insert_last(&a);
    list.insert_last(&b);
    list.insert_last(nullptr);
    list.insert_last(&c);
    SimpleVector<TestStep*> v;
    // The empty link ends the copy, so c behind it is missing and the size is 2, although the list
    // has four links.
    list.to_vector(v);
    ASSERT_EQ(v.size(), 2);
    EXPECT_EQ(v[0], &a);
    EXPECT_EQ(v[1], &b);
}

TEST_F(ContextListTest, InsertAndFetchOwnerAndLocate) {
    ContextList<TestStep> list;
    // The flags are kept as integers and not reduced to 0 or 1: 7 and 3 are read back unchanged
    // below.
    EXPECT_EQ(list.insert(CV_VarContextListOwner, Element::allocate_int(7)), 1);
    EXPECT_EQ(list.insert(CV_VarContextListLocate, Element::allocate_int(3)), 1);
    int v = 0;
    Element* e = list.fetch(CV_VarContextListOwner);
    e->to_int(v);
    e->deallocate();
    EXPECT_EQ(v, 7);
    e = list.fetch(CV_VarContextListLocate);
    e->to_int(v);
    e->deallocate();
    EXPECT_EQ(v, 3);
    // An owner set by the holder deletes what the holder appended.
    list.noReferences();
    // The owner value 7 set above works like isOwner(). With counting off, clearing therefore
    // deletes this member without a release.
    list.insert_last(new TestStep(1));
    list.clearList();
    EXPECT_EQ(MemberBook::deleted, 1);
}

TEST_F(ContextListTest, UnknownFieldsAreReported) {
    ContextList<TestStep> list;
    set_dprintf_command("corvtest");
    // These two numbers occur in the stream, for the members and the refresh mode, but fetch() has
    // no value for them: it answers null and reports the field.
    for (CV_Specification id : {CV_VarContextListItems, CV_VarContextListRefreshRoute})
        EXPECT_EQ(list.fetch(id), nullptr);
    EXPECT_TRUE(sink.contains("corvtest: 2539-591 CV_VarContextListItems (5001) not recognized by fetch()"));
    EXPECT_TRUE(
        sink.contains("corvtest: 2539-591 CV_VarContextListRefreshRoute (5002) not recognized by fetch()"));

    testing::internal::CaptureStderr();
    // An unknown field still answers 1, so the result does not tell the caller that it was
    // ignored. The sign is the text on stderr and the message to the printer.
    EXPECT_EQ(list.insert(CV_VarContextListRefreshRoute, Element::allocate_int(1)), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("CV_VarContextListRefreshRoute(5002) not recognized by int ContextList<Object>::insert("
                       "CV_Specification, Element*) [with Object = TestStep]\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(
        sink.contains("corvtest: 2539-592 CV_VarContextListRefreshRoute (5002) not recognized by insert()"));
    // The rejected insert must not have touched the owner flag, which is still 0.
    Element* owner = list.fetch(CV_VarContextListOwner);
    int v = -1;
    owner->to_int(v);
    owner->deallocate();
    EXPECT_EQ(v, 0);
}

// ---- stream form ----

// Members 7 and 9 travel; member 8 does not. The stream asks for the list's
// own locate flag (set) and owner flag 1 (the list is no owner), refresh
// mode 1.
struct WireCase {
    const char* name;
    int peer;
    Form form;
    bool empty;
    Words words;
};

// A member in the standard form: its key as an integer element (29, 7), its sub-type 50, then each
// field number with its value, and a closing 0.
const Words STD_M7 = {29, 7, 50, 90001, 29, 7, 90002, 29, 70, 0};
const Words STD_M9 = {29, 9, 50, 90001, 29, 9, 90002, 29, 90, 0};
// The fast form has the same key and sub-type in front, but then just the bare id and payload,
// without field numbers or a closing 0.
const Words FAST_M7 = {29, 7, 50, 7, 70};
const Words FAST_M9 = {29, 9, 50, 9, 90};

Words cat(std::initializer_list<Words> parts) {
    Words out;
    for (const Words& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// In the standard rows 5004 is the locate flag, 5003 the owner flag, 5002 the refresh mode, and
// 5001 introduces the members. Peer 99 gets no locate flag in either form. The fast form ends in
// the marker for 200 or no version, but for 150 and 99 it sends a count before the members and no
// marker. So 1, 1, 1, 2 is locate, owner, refresh mode and two members; the count leaves out
// member 8.
const WireCase WIRE_CASES[] = {
    {"standard, no version", CV_NO_PEER_VERSION, Form::Standard, false,
     cat({{17, 5004, 29, 1, 5003, 29, 1, 5002, 29, 1, 5001}, STD_M7, STD_M9, {END, 0}})},
    {"standard, 200", 200, Form::Standard, false,
     cat({{17, 5004, 29, 1, 5003, 29, 1, 5002, 29, 1, 5001}, STD_M7, STD_M9, {END, 0}})},
    {"standard, 150", 150, Form::Standard, false,
     cat({{17, 5004, 29, 1, 5003, 29, 1, 5002, 29, 1, 5001}, STD_M7, STD_M9, {END, 0}})},
    {"standard, 99", 99, Form::Standard, false,
     cat({{17, 5003, 29, 1, 5002, 29, 1, 5001}, STD_M7, STD_M9, {END, 0}})},
    {"standard empty, 99", 99, Form::Standard, true, {17, 5003, 29, 1, 5002, 29, 1, 5001, END, 0}},
    {"fast, no version", CV_NO_PEER_VERSION, Form::Fast, false, cat({{1, 1, 1}, FAST_M7, FAST_M9, {END}})},
    {"fast, 200", 200, Form::Fast, false, cat({{1, 1, 1}, FAST_M7, FAST_M9, {END}})},
    {"fast empty, 200", 200, Form::Fast, true, {1, 1, 1, END}},
    {"pre-Pellor, 150", 150, Form::Fast, false, cat({{1, 1, 1, 2}, FAST_M7, FAST_M9})},
    {"pre-Pellor, 99", 99, Form::Fast, false, cat({{1, 1, 2}, FAST_M7, FAST_M9})},
    {"pre-Pellor empty, 150", 150, Form::Fast, true, {1, 1, 1, 0}},
};

TEST_F(ContextListTest, EncodingsByPeerVersion) {
    for (const WireCase& wc : WIRE_CASES) {
        SCOPED_TRACE(wc.name);
        MemberBook::reset();
        PeerVersion peer(wc.peer);
        ContextList<TestStep> list;
        list.doLocate();
        TestStep m7(7, 70), m8(8, 80), m9(9, 90);
        m8.routable = false;
        // These members are on the stack, so each needs a reference that the list does not hold.
        // Otherwise the list's release would be the last one and delete them.
        m7.get_ref("test");
        m8.get_ref("test");
        m9.get_ref("test");
        if (!wc.empty)
            for (TestStep* m : {&m7, &m8, &m9})
                list.insert_last(m);
        CvStream out(XDR_ENCODE);
        configure(out, 1, 2, 1);
        Bytes expected = record(bytes_of(wc.words));
        EXPECT_EQ(hex(encoded(list, wc.form, out)), hex(expected));
        EXPECT_EQ(MemberBook::max_open_locks, wc.empty ? 0 : 1);

        // The same bytes read back give the members that travelled.
        ContextList<TestStep> copy;
        EXPECT_EQ(decoded(copy, wc.form, expected), 1);
        auto want =
            wc.empty ? std::vector<std::pair<int, int>>{} : std::vector<std::pair<int, int>>{{7, 70}, {9, 90}};
        EXPECT_EQ(contents(copy), want);
        Element* e = copy.fetch(CV_VarContextListOwner);
        int owner = -1;
        e->to_int(owner);
        e->deallocate();
        EXPECT_EQ(owner, 1);
        e = copy.fetch(CV_VarContextListLocate);
        int locate = -1;
        e->to_int(locate);
        e->deallocate();
        EXPECT_EQ(locate, wc.peer == 99 ? 0 : 1);  // a peer of 99 sends no locate flag
        // The members are declared after the list and so are destroyed before it. Clearing takes
        // them off while they still exist.
        list.clearList();
    }
    EXPECT_EQ(MemberBook::live, 0);
}

TEST_F(ContextListTest, FlagSettingsOfTheStream) {
    struct Case {
        // Setting 0 sends 0 although the list's own flag is 1, and 1 and 5 both send 1 although it
        // is 0. Setting 2 passes the own value through unchanged, so 4 goes out as 4 and not as 1.
        int setting, own, sent;
    } cases[] = {{0, 1, 0}, {1, 0, 1}, {5, 0, 1}, {2, 0, 0}, {2, 4, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "setting " << c.setting << " own " << c.own);
        ContextList<TestStep> list;
        list.insert(CV_VarContextListOwner, Element::allocate_int(c.own));
        list.insert(CV_VarContextListLocate, Element::allocate_int(c.own));
        CvStream out(XDR_ENCODE);
        configure(out, 3, c.setting, c.setting);
        // An empty list in the fast form is just the locate flag, the owner flag, refresh mode 3
        // and the end marker.
        EXPECT_EQ(hex(encoded(list, Form::Fast, out)), hex(record(bytes_of({c.sent, c.sent, 3, END}))));
    }
}

TEST_F(ContextListTest, WritesOfTheListsOwnFlagsAreLogged) {
    printer.setFlags(D_ROUTE);
    set_dprintf_command("corvtest");
    ContextList<TestStep> list;
    CvStream out(XDR_ENCODE);
    // Setting 2 makes both flags come from the list itself, and those are the writes whose
    // messages are looked for. D_ROUTE has to be on in the printer for this.
    configure(out, 1, 2, 2);
    encoded(list, Form::Standard, out);
    EXPECT_TRUE(
        sink.contains("corvtest: Routed CV_VarContextListLocate (5004) in int ContextList<Object>::encode("
                      "CvStream&) [with Object = TestStep]"))
        << sink.text();
    EXPECT_TRUE(
        sink.contains("corvtest: Routed CV_VarContextListOwner (5003) in int ContextList<Object>::encode("));
}

// A receiving list holding 7 (payload 70) and 8 (80) gets 7 (71) and 9 (90).
TEST_F(ContextListTest, RefreshModes) {
    using Contents = std::vector<std::pair<int, int>>;
    // CLEAR_LIST empties the receiver first, so both members there are new. UPDATE_OR_APPEND finds
    // 7 by its key, updates it in place, leaves 8 and appends 9. UPDATE_ONLY also updates 7 but
    // drops 9. Mode 3 does no matching and appends both, which leaves two members with key 7.
    struct Case {
        int mode;
        Contents after;
        bool old_seven_first;  // the member 7 that was there is still at the front
    } cases[] = {
        {NetRecordStream::CLEAR_LIST, {{7, 71}, {9, 90}}, false},
        {NetRecordStream::UPDATE_OR_APPEND, {{7, 71}, {8, 80}, {9, 90}}, true},
        {NetRecordStream::UPDATE_ONLY, {{7, 71}, {8, 80}}, true},
        {3, {{7, 70}, {8, 80}, {7, 71}, {9, 90}}, true},
    };
    for (Form form : {Form::Standard, Form::Fast}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << (form == Form::Standard ? "standard" : "fast") << " mode " << c.mode);
            ContextList<TestStep> sender;
            sender.insert_last(new TestStep(7, 71));
            sender.insert_last(new TestStep(9, 90));
            CvStream out(XDR_ENCODE);
            configure(out, c.mode, 0, 0);
            Bytes bytes = encoded(sender, form, out);
            // Deletes the sender's members, which would otherwise be counted in live when the
            // receiver is checked.
            sender.clearList();

            ContextList<TestStep> receiver;
            auto* old_seven = new TestStep(7, 70);
            // Keeps the old member alive after CLEAR_LIST has taken it off. If it were freed, a
            // new member could get the same address and the pointer comparison below would mean
            // nothing.
            old_seven->get_ref("test");
            receiver.insert_last(old_seven);
            receiver.insert_last(new TestStep(8, 80));
            int mode_after = -1;
            EXPECT_EQ(decoded(receiver, form, bytes, &mode_after), 1);
            EXPECT_EQ(contents(receiver), c.after);
            EXPECT_EQ(receiver.list.first() == old_seven, c.old_seven_first);
            // Only what the list holds (and the old 7) is alive: nothing
            // received leaks.
            EXPECT_EQ(MemberBook::live, receiver.list.size() + (c.old_seven_first ? 0 : 1));
            // Reading the standard form leaves the stream's mode as it was.
            EXPECT_EQ(mode_after, form == Form::Standard ? 99 : c.mode);
            old_seven->rel_ref("test");
        }
    }
    EXPECT_EQ(MemberBook::live, 0);
}

// A peer's owner flag must not make the list delete members that came from
// elsewhere. A list that does not count references notes each member it
// reads, one that does releases every member alike: every member read goes
// with the list either way.
TEST_F(ContextListTest, ReceivedOwnerFlagDeletesOnlyWhatTheListCreated) {
    for (int sent : {1, 2, 3}) {
        for (Form form : {Form::Standard, Form::Fast}) {
            for (bool counting : {false, true}) {
                SCOPED_TRACE(testing::Message() << sent << " sent, " << (form == Form::Standard ? "standard" : "fast")
                                                << " counting " << counting);
                MemberBook::reset();
                ContextList<TestStep> sender;
                std::vector<std::pair<int, int>> expected;
                for (int i = 0; i < sent; ++i) {
                    sender.insert_last(new TestStep(5 + i, 50 + i));
                    expected.emplace_back(5 + i, 50 + i);
                }
                CvStream out(XDR_ENCODE);
                // Owner setting 1 sends the flag as 1, although the sender itself is no owner.
                configure(out, NetRecordStream::CLEAR_LIST, 0, 1);
                Bytes bytes = encoded(sender, form, out);
                sender.clearList();

                TestStep local(1, 10);
                // A stack object with a reference held outside the list. If the receiver deleted
                // it, that would destroy something never made with new, so its count must be back
                // at 1 after each step.
                local.get_ref("holder");
                {
                    ContextList<TestStep> receiver;
                    // Without counting there is no release to dispose of the received members.
                    // They can go only because the list remembers which members it read.
                    if (!counting) receiver.noReferences();
                    receiver.insert_last(&local);
                    ASSERT_EQ(decoded(receiver, form, bytes), 1);
                    // CLEAR_LIST took the local member out without deleting it.
                    EXPECT_EQ(contents(receiver), expected);
                    EXPECT_EQ(local.display_ref(), 1);
                    EXPECT_EQ(MemberBook::live, sent + 1);
                    // The received flag does not make a member appended here owned.
                    receiver.insert_last(&local);
                }
                EXPECT_EQ(local.display_ref(), 1);
                EXPECT_EQ(MemberBook::live, 1);  // the received members went with the list
            }
        }
    }
}

TEST_F(ContextListTest, ReceivedOwnerFlagOnlyReleasesReferencedMembers) {
    ContextList<TestStep> sender;
    sender.insert_last(new TestStep(1, 11));
    CvStream out(XDR_ENCODE);
    configure(out, NetRecordStream::UPDATE_OR_APPEND, 0, 1);
    Bytes bytes = encoded(sender, Form::Fast, out);
    sender.clearList();
    // From here on the counters cover just the shared member and what the receiver does to its own
    // members.
    MemberBook::reset();

    auto* shared = new TestStep(1, 10);
    shared->get_ref("elsewhere");
    {
        ContextList<TestStep> receiver;
        receiver.insert_last(shared);
        ASSERT_EQ(decoded(receiver, Form::Fast, bytes), 1);
        EXPECT_EQ(shared->payload, 11);  // updated in place
        EXPECT_EQ(shared->display_ref(), 2);
    }
    EXPECT_EQ(MemberBook::deleted, 0);
    EXPECT_EQ(shared->display_ref(), 1);
    // The one get without a release is the "elsewhere" reference, so the receiver has given back
    // all that it took.
    EXPECT_EQ(MemberBook::gets, MemberBook::rels + 1);
    shared->rel_ref("elsewhere");
}

TEST_F(ContextListTest, LocatedMembersJoinWithBalancedReferences) {
    // The first two cases find the registered object and put it on the list instead of a new one.
    // The third reads into an empty list with UPDATE_ONLY, where there is nothing to update, so
    // the object must stay as it was.
    struct Case {
        Form form;
        int mode;
        bool found;
        const char* label;
    } cases[] = {
        {Form::Standard, NetRecordStream::UPDATE_OR_APPEND, true,
         "int ContextList<Object>::decode(CV_Specification, CvStream&) [with Object = TestCluster]"},
        {Form::Fast, NetRecordStream::CLEAR_LIST, true,
         "int ContextList<Object>::decodeFastPath(CvStream&) [with Object = TestCluster]"},
        {Form::Fast, NetRecordStream::UPDATE_ONLY, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode);
        auto* known = new TestCluster(3, 30);
        known->get_ref("registry");
        TestCluster::known[3] = known;

        ContextList<TestCluster> sender;
        sender.insert_last(new TestCluster(3, 33));
        CvStream out(XDR_ENCODE);
        // Locate setting 1 sends the flag as 1, which makes the reader look for existing objects
        // through TestCluster::locate().
        configure(out, c.mode, 1, 0);
        Bytes bytes = encoded(sender, c.form, out);
        sender.clearList();

        MemberBook::reset();
        {
            ContextList<TestCluster> receiver;
            ASSERT_EQ(decoded(receiver, c.form, bytes), 1);
            if (c.found) {
                EXPECT_EQ(receiver.list.size(), 1);
                EXPECT_EQ(receiver.list.first(), known);
                EXPECT_EQ(known->payload, 33);
                EXPECT_EQ(known->display_ref(), 2);  // the registry's and the list's
                // The last change is the read giving back the reference from locate(), after the
                // list took its own. Without that release the count above would be 3.
                EXPECT_EQ(MemberBook::labels.back(), c.label);
            } else {
                EXPECT_EQ(receiver.list.size(), 0);
                EXPECT_EQ(known->payload, 30);
                // locate() would have taken a reference on the registered object, so 0 gets show
                // that it was not reached.
                EXPECT_EQ(MemberBook::gets, 0);
            }
        }
        EXPECT_EQ(known->display_ref(), 1);
        // Emptied before the release below, which deletes the object and would leave a dangling
        // pointer for the next case to find.
        TestCluster::known.clear();
        known->rel_ref("registry");
    }
    EXPECT_EQ(MemberBook::live, 0);
}

TEST_F(ContextListTest, ReadFailures) {
    PeerVersion peer(150);
    // Peer 150 reads a count, so the fast rows begin with locate flag, owner flag, refresh mode
    // and number of members. The first row has sub-type 200 where a step has 50. The third
    // promises two members but holds one. In the last row a string element stands where the
    // member's sub-type belongs.
    struct Case {
        const char* name;
        Form form;
        Words words;
        int mode_after;
    } cases[] = {
        // A sub-type nobody can make.
        {"unknown sub-type", Form::Fast, {1, 0, 1, 1, 29, 7, 200, 7, 70}, 1},
        // More members than a stream accepts.
        {"huge count", Form::Fast, {1, 0, 1, 0x7fffffff, 29, 7, 50, 7, 70}, 1},
        {"count beyond the record", Form::Fast, {1, 0, 3, 2, 29, 7, 50, 7, 70}, 3},
        {"no owner", Form::Fast, {1}, NetRecordStream::UPDATE_OR_APPEND},
        {"no refresh mode", Form::Fast, {1, 0}, NetRecordStream::UPDATE_OR_APPEND},
        {"refresh field without a value", Form::Standard, {17, 5002}, 99},
        {"member of another kind", Form::Standard, {17, 5002, 29, 1, 5001, 29, 7, 55, 1, 0x61000000}, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContextList<TestStep> list;
        int mode_after = -1;
        EXPECT_EQ(decoded(list, c.form, record(bytes_of(c.words)), &mode_after), 0);
        // Members read before the failure stay on the list. With a count of 2 and a single member
        // in the record, member 7 is kept although the read answers 0.
        EXPECT_EQ(list.list.size(), c.name == std::string("count beyond the record") ? 1 : 0);
        // A fast read that breaks off before the refresh mode leaves UPDATE_OR_APPEND in the
        // stream and not the 99 it started with. Once the mode has been read it stays, as the 3
        // shows. The standard reads leave 99.
        EXPECT_EQ(mode_after, c.mode_after);
    }
    // Members created by the failed reads must be gone too, including those that never reached the
    // list.
    EXPECT_EQ(MemberBook::live, 0);
}

TEST_F(ContextListTest, FreeingRoutesNothing) {
    ContextList<TestStep> list;
    list.insert_last(new TestStep(1));
    CvStream s(XDR_ENCODE);
    s.set_freeing();
    // A stream that is freeing neither reads nor writes the list: the call answers 0 and the
    // member stays where it is.
    EXPECT_EQ(list.routeFastPath(s), 0);
    EXPECT_EQ(list.list.size(), 1);
}

}  // namespace
