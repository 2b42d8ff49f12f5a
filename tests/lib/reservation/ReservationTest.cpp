#include <gtest/gtest.h>

#include "support/LogCapture.h"

#include <string>

#include "qzr/QzBlock.h"
#include "reservation/Reservation.h"
#include "util/Printer.h"

namespace {

// Reaches the fields no public setter writes (type, start time, recurrence)
// and the lock, to see that every setter leaves it free.
class TestReservation : public Reservation {
public:
    using Reservation::Reservation;
    void window(reservation_type t, time_t start) {
        type = t;
        start_time = start;
    }
    void recurs(const char* rule) { recurrence = rule; }
    void markOccurrence() { occurrence = true; }
    void firstOccurrence(Reservation* r) { setFirstOccurrence(r); }
    int lockValue() const { return reservation_lock.value(); }
};

// A block that tells when it is freed.
class TrackedBlock : public QzBlock {
public:
    TrackedBlock(const char* name, bool& freed_flag) : QzBlock(name), freed(freed_flag) { freed = false; }
    ~TrackedBlock() override { freed = true; }

private:
    bool& freed;
};

class ReservationTest : public LogCaptureTest {};

TEST_F(ReservationTest, TypeCodes) {
    TestReservation r("c1.5.r");
    EXPECT_EQ(r.sub_type(), CV_ReservationType);
    EXPECT_EQ(r.sub_type(), 100);
    EXPECT_STREQ(r.type_name(), "Reservation");
}

// Each setter, with D_LOCKING on, writes the attempt, acquired and release
// lines of the reservation form under its own signature, and frees the lock.
TEST_F(ReservationTest, EverySetterTakesAndReleasesTheWriteLock) {
    struct Case {
        const char* signature;
        void (*call)(TestReservation&);
    };
    static QzBlock* block = nullptr;
    const Case cases[] = {
        {"void Reservation::incrementReservationUpdateCount()",
         [](TestReservation& r) { r.incrementReservationUpdateCount(); }},
        {"void Reservation::setReservationQzBlock(QzBlock*)", [](TestReservation& r) { r.setReservationQzBlock(block); }},
        {"void Reservation::setModeShared(int)", [](TestReservation& r) { r.setModeShared(1); }},
        {"void Reservation::setModeRemoveOnIdle(int)", [](TestReservation& r) { r.setModeRemoveOnIdle(1); }},
        {"void Reservation::setDefaultBindingMethod(int)",
         [](TestReservation& r) { r.setDefaultBindingMethod(RESERVATION_BIND_FIRM); }},
        {"void Reservation::setReservationDuration(int)", [](TestReservation& r) { r.setReservationDuration(60); }},
        {"void Reservation::setReservationExpiration(time_t)",
         [](TestReservation& r) { r.setReservationExpiration(7); }},
        {"void Reservation::setNotificationProgram(const string&)",
         [](TestReservation& r) { r.setNotificationProgram("/bin/notify"); }},
        {"void Reservation::setNotificationProgramArgs(const string&)",
         [](TestReservation& r) { r.setNotificationProgramArgs("-a"); }},
        {"void Reservation::setContainerJobStepId(const string&)",
         [](TestReservation& r) { r.setContainerJobStepId("h.1.0"); }},
        {"void Reservation::reservationLastModifiedBy(const string&)",
         [](TestReservation& r) { r.reservationLastModifiedBy("alice"); }},
        {"void Reservation::setReservationModificationTime(time_t)",
         [](TestReservation& r) { r.setReservationModificationTime(9); }},
        {"void Reservation::setActualReservationStartTime(time_t)",
         [](TestReservation& r) { r.setActualReservationStartTime(10); }},
        {"void Reservation::setActualReservationEndTime(time_t)",
         [](TestReservation& r) { r.setActualReservationEndTime(11); }},
        {"void Reservation::setResStateFlag(Reservation_State_t)",
         [](TestReservation& r) { r.setResStateFlag(RESERVATION_ACTIVE); }},
        {"void Reservation::setReservationStatus(Reservation_State_t)",
         [](TestReservation& r) { r.setReservationStatus(RESERVATION_SETUP); }},
        {"void Reservation::setAltResourcesOccurrenceFlag(bool)",
         [](TestReservation& r) { r.setAltResourcesOccurrenceFlag(true); }},
        {"void Reservation::setReservationFlexibleUserSelectionMethod(int)",
         [](TestReservation& r) { r.setReservationFlexibleUserSelectionMethod(6); }},
        {"void Reservation::setReservationFlexibleUserNumNodes(int)",
         [](TestReservation& r) { r.setReservationFlexibleUserNumNodes(3); }},
        {"void Reservation::setReservationFlexibleUserHostList(const Vector<string>&)",
         [](TestReservation& r) { r.setReservationFlexibleUserHostList(Vector<string>()); }},
        {"void Reservation::setReservationFlexibleUserJCF(const string&)",
         [](TestReservation& r) { r.setReservationFlexibleUserJCF("job.cmd"); }},
        {"void Reservation::setReservationFlexibleUserHostFile(const string&)",
         [](TestReservation& r) { r.setReservationFlexibleUserHostFile("hosts"); }},
        {"void Reservation::setReservationFlexibleUserFloatingResList(const string&)",
         [](TestReservation& r) { r.setReservationFlexibleUserFloatingResList("lic(2)"); }},
        {"void Reservation::addAlternate(time_t, const Vector<string>&)",
         [](TestReservation& r) { r.addAlternate(100, Vector<string>()); }},
        {"void Reservation::addAlternate(time_t, QzBlock*)", [](TestReservation& r) { r.addAlternate(100, block); }},
        {"void Reservation::addResource(const string&, long unsigned int)",
         [](TestReservation& r) { r.addResource("lic", 2); }},
        {"void Reservation::addResourceReq(const string&, long unsigned int)",
         [](TestReservation& r) { r.addResourceReq("lic", 2); }},
    };
    printer.setFlags(D_ALWAYS | D_LOCKING);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signature);
        TestReservation r("c1.5.r");
        block = new QzBlock("B");
        block->get_ref("test");
        sink.clear();
        c.call(r);
        const std::string sig = c.signature;
        EXPECT_EQ(sink.count(("RES: " + sig + ": Attempting to lock Reservation c1.5.r for write, value = ").c_str()), 1);
        EXPECT_EQ(sink.count(("RES: " + sig + ": Got Reservation write lock, value = ").c_str()), 1);
        EXPECT_EQ(sink.count(("RES: " + sig + ": Releasing lock on Reservation c1.5.r , value = ").c_str()), 1);
        EXPECT_EQ(r.lockValue(), 1);
        block->rel_ref("test");
    }
}

TEST_F(ReservationTest, ModeBits) {
    TestReservation r("m");
    r.setModeShared(1);
    r.setModeRemoveOnIdle(5);
    EXPECT_EQ(r.getMode(), RESERVATION_SHARED | RESERVATION_REMOVE_ON_IDLE);
    r.setModeShared(0);
    EXPECT_EQ(r.getMode(), RESERVATION_REMOVE_ON_IDLE);
    r.setModeRemoveOnIdle(0);
    EXPECT_EQ(r.getMode(), RESERVATION_DEFAULT_MODE);
}

TEST_F(ReservationTest, DefaultBindingMethodSwitchesBetweenFirmAndSoft) {
    TestReservation r("b");
    r.setModeShared(1);
    EXPECT_EQ(r.getDefaultBindingMethod(), RESERVATION_BIND_SOFT);
    r.setDefaultBindingMethod(RESERVATION_BIND_FIRM);
    EXPECT_EQ(r.getMode(), RESERVATION_SHARED | RESERVATION_BIND_FIRM);
    r.setDefaultBindingMethod(RESERVATION_BIND_FIRM);
    EXPECT_EQ(r.getMode(), RESERVATION_SHARED | RESERVATION_BIND_FIRM);
    r.setDefaultBindingMethod(RESERVATION_BIND_SOFT);
    EXPECT_EQ(r.getMode(), RESERVATION_SHARED | RESERVATION_BIND_SOFT);
    EXPECT_EQ(r.getDefaultBindingMethod(), RESERVATION_BIND_SOFT);
    r.setDefaultBindingMethod(RESERVATION_REMOVE_ON_IDLE);  // not a binding method
    EXPECT_EQ(r.getMode(), RESERVATION_SHARED | RESERVATION_BIND_SOFT);
}

TEST_F(ReservationTest, UpdateCountAndStoredValues) {
    TestReservation r("v");
    r.incrementReservationUpdateCount();
    r.incrementReservationUpdateCount();
    EXPECT_EQ(r.getReservationUpdateCount(), 2);
    r.setReservationStatus(RESERVATION_ACTIVE_SHARED);
    r.setResStateFlag(RESERVATION_ACTIVE);
    r.setReservationFlexibleUserHostFile("/tmp/hosts");
    Vector<string> hosts;
    hosts[0] = "n1";
    hosts[1] = "n2";
    r.setReservationFlexibleUserHostList(hosts);
    hosts[0] = "changed";
    EXPECT_EQ(r.getReservationStatus(), RESERVATION_ACTIVE_SHARED);
    EXPECT_EQ(r.getResStateFlag(), RESERVATION_ACTIVE);
    EXPECT_STREQ(r.getReservationFlexibleUserHostFile().data(), "/tmp/hosts");
    ASSERT_EQ(r.getReservationFlexibleUserHostList().size(), 2);
    EXPECT_STREQ(r.getReservationFlexibleUserHostList()[0].data(), "n1");
}

TEST_F(ReservationTest, EndTime) {
    struct Case {
        Reservation::reservation_type type;
        reservation_state_code state;
        time_t expiration;
        time_t end;
    };
    const Case cases[] = {
        {Reservation::ONE_TIME, RESERVATION_WAITING, 5000, 1600},
        {Reservation::FLEXIBLE, RESERVATION_WAITING, 5000, 5000},
        {Reservation::FLEXIBLE, RESERVATION_WAITING, -1, 1600},
        {Reservation::FLEXIBLE, RESERVATION_ACTIVE, 5000, 1600},
    };
    for (const Case& c : cases) {
        TestReservation r("e");
        r.window(c.type, 1000);
        r.setReservationDuration(600);
        r.setReservationExpiration(c.expiration);
        r.setReservationStatus(c.state);
        EXPECT_EQ(r.getReservationEndTime(), c.end) << c.type << " " << c.state;
        EXPECT_EQ(r.isFlexibleReservation(), c.type == Reservation::FLEXIBLE);
    }
}

TEST_F(ReservationTest, CurrentOccurrence) {
    auto* first = new TestReservation("r.1");
    first->get_ref("test");
    TestReservation r("r");
    EXPECT_FALSE(r.isRecurringReservation());
    EXPECT_EQ(r.getCurrentOccurrence(), &r);
    EXPECT_EQ(r.getOccurrenceID(), -1);
    r.recurs("0 8 * * 1");
    EXPECT_EQ(r.getCurrentOccurrence(), nullptr);
    r.firstOccurrence(first);
    EXPECT_EQ(first->display_ref(), 2);
    EXPECT_EQ(r.getCurrentOccurrence(), first);
    first->recurs("0 8 * * 1");
    first->markOccurrence();
    EXPECT_EQ(first->getCurrentOccurrence(), first);
    r.firstOccurrence(first);
    EXPECT_EQ(first->display_ref(), 2);
    first->rel_ref("test");
    EXPECT_EQ(first->display_ref(), 1);  // r's reference, given back when r goes
}

TEST_F(ReservationTest, QzBlockNewSameAndNull) {
    bool freed_a = false;
    bool freed_b = false;
    auto* a = new TrackedBlock("A", freed_a);
    auto* b = new TrackedBlock("B", freed_b);
    b->get_ref("test");
    {
        TestReservation r("q");
        EXPECT_FALSE(r.hasQuazelResources());
        r.setReservationQzBlock(a);  // the reservation is a's only holder
        EXPECT_EQ(a->display_ref(), 1);
        r.setReservationQzBlock(a);  // the same block again
        EXPECT_FALSE(freed_a);
        EXPECT_EQ(a->display_ref(), 1);
        EXPECT_EQ(r.getReservationQzBlock(), a);
        r.setReservationQzBlock(b);  // a new block: the old one is given up
        EXPECT_TRUE(freed_a);
        EXPECT_EQ(b->display_ref(), 2);
        r.setReservationQzBlock(nullptr);
        EXPECT_FALSE(r.hasQuazelResources());
        EXPECT_EQ(b->display_ref(), 1);
        r.setReservationQzBlock(b);
    }
    EXPECT_FALSE(freed_b);  // the reservation gave its reference back when destroyed
    EXPECT_EQ(b->display_ref(), 1);
    b->rel_ref("test");
    EXPECT_TRUE(freed_b);
}

TEST_F(ReservationTest, Alternates) {
    bool freed = false;
    auto* block = new TrackedBlock("B", freed);
    {
        TestReservation r("alt");
        Vector<string> nodes;
        nodes[0] = "n1";
        r.addAlternate(100, nodes);
        r.addAlternate(200, block);
        r.addAlternate(300, static_cast<QzBlock*>(nullptr));
        ASSERT_EQ(r.alternateCount(), 3);
        EXPECT_EQ(r.getAlternateStartTime(0), 100);
        EXPECT_STREQ(r.getAlternateNodes(0)[0].data(), "n1");
        EXPECT_EQ(r.getAlternateQzBlock(0), nullptr);
        EXPECT_EQ(r.getAlternateStartTime(1), 200);
        EXPECT_EQ(r.getAlternateNodes(1).size(), 0);
        EXPECT_EQ(r.getAlternateQzBlock(1), block);
        EXPECT_EQ(block->display_ref(), 1);
        EXPECT_EQ(r.getAlternateQzBlock(2), nullptr);
        EXPECT_EQ(r.getAlternateStartTime(3), -1);  // past the end: read, not grown
        EXPECT_EQ(r.getAlternateNodes(-1).size(), 0);
        EXPECT_EQ(r.alternateCount(), 3);
    }
    EXPECT_TRUE(freed);
}

TEST_F(ReservationTest, ResourcesByNameAndLevel) {
    printer.setFlags(D_ALWAYS | D_RESERVATION);
    TestReservation r("fr");
    r.addResource("Licenses", 4);
    r.addResource("Tapes", 2);
    EXPECT_TRUE(sink.contains(": Add resource Licenses value 4 \n"));
    EXPECT_EQ(r.resourceCount(), 2);
    CvResource* lic = r.getResource("licenses", 2);
    ASSERT_NE(lic, nullptr);
    EXPECT_EQ(lic->initial(), 4u);
    EXPECT_EQ(lic->mpl_id(), 2);
    EXPECT_EQ(r.getResource("Disks", 0), nullptr);
}

TEST_F(ReservationTest, ResourceRequirementsInOrder) {
    TestReservation r("rq");
    EXPECT_EQ(r.resourceReqCount(), 0);
    r.addResourceReq("Licenses", 3);
    r.addResourceReq("Tapes", 1);
    EXPECT_EQ(r.resourceReqCount(), 2);
    std::string seen;
    auto collect = [&seen](CvResourceReq* req) {
        seen += std::string(req->name().data()) + "=" + std::to_string(req->amount()) + ";";
        EXPECT_TRUE(req->isFloatingResource());
        return true;
    };
    r.forAllResourceRequirements(collect);
    EXPECT_EQ(seen, "Licenses=3;Tapes=1;");
}

TEST_F(ReservationTest, ReferenceLines) {
    printer.setFlags(D_ALWAYS | D_REFCOUNT);
    auto* r = new TestReservation("c1.7.r");
    EXPECT_EQ(r->get_ref("holder"), 1);
    EXPECT_EQ(r->get_ref(nullptr), 2);
    EXPECT_EQ(r->rel_ref(nullptr), 1);
    EXPECT_EQ(r->rel_ref("holder"), 0);
    EXPECT_TRUE(sink.contains("+REF(RES): c1.7.r: count incremented to 1, label holder.\n"));
    EXPECT_TRUE(sink.contains("+REF(RES): c1.7.r: count incremented to 2, label NULL.\n"));
    EXPECT_TRUE(sink.contains("-REF(RES): c1.7.r: count decremented to 1, label NULL.\n"));
    EXPECT_TRUE(sink.contains("-REF(RES): c1.7.r: count decremented to 0, label holder.\n"));
}

}  // namespace
