#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "HoldAndDeferFixture.h"
#include "SelectionTranscript.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "reservations/ReservationsState.h"
#include "reservations/cmReservation.h"
#include "FixtureReservations.h"
#include "booking/PreemptResourcesTracker.h"
#include "scheduling/ClusterAvailabilityVSpace.h"
#include "scheduling/Hard.h"
#include "scheduling/JobStartPreemptCollection.h"
#include "scheduling/ResourceUpdatingContainer.h"
#include "scheduling/TopDog.h"
#include "steps/cmJob.h"
#include "util/BitVector.h"
#include "util/VirtualSpaces.h"

namespace {

using selection_transcript::reasons;

// Fixture reservations over a small cluster, each [start, start + duration)
// relative to the test clock's now.
class ReservationOverlapTest : public HoldAndDeferFixture {
protected:
    void SetUp() override {
        HoldAndDeferFixture::SetUp();
        hard = std::make_unique<Hard>();
        hard->set_number_bits(64);
        virtual_spaces().initialize();
        now = clock.now().tv_sec;
        virtual_spaces().setTimeAtVirtualSpace(0, now);
        for (int i = 0; i < 4; ++i) addMachine({"m" + std::to_string(i), "S:2:0 C:batch:2:0:0"});
        reasons();
    }
    void TearDown() override {
        for (cmStep* s : steps)
            if (s->bound_reservation) {
                s->bound_reservation->rel_ref("test");
                s->bound_reservation = nullptr;
            }
        for (cmReservation* r : held) {
            string key = r->getReservationID();
            reservations::state()->global_reservation_path.dequeue(&key);
            r->rel_ref("test");
        }
        held.clear();
        CvConfig::this_cluster->reservationCanBeExceeded(false);
        hard->useAvailabilitySpace(nullptr);
        space.reset();
        virtual_spaces().initialize();
        hard.reset();
        HoldAndDeferFixture::TearDown();
    }
    cmReservation* reservation(const char* id, long start, int duration, std::vector<int> members,
                               reservation_state_code state = RESERVATION_WAITING) {
        std::vector<cmMachine*> over;
        for (int m : members) over.push_back(machines[static_cast<size_t>(m)]);
        cmReservation* r = enter_fixture_reservation(held, id, now + start, duration, over);
        r->setReservationStatus(state);
        return r;
    }
    std::string overlapping(long start, long end) {
        std::multimap<std::string, std::string> found;
        hard->searchOverlapReservation(found, now + start, now + end);
        std::string out;
        for (const auto& [host, item] : found) out += host + ":" + item + " ";
        return out;
    }
    std::vector<int> machinesHeld(long start, long end, const char* except = nullptr) {
        BitArray bits(64, 1);
        const string id(except ? except : "");
        hard->checkReservationOverlap(now + start, now + end, except ? &id : nullptr, bits);
        std::vector<int> out;
        for (size_t i = 0; i < machines.size(); ++i)
            if (bits.test(machines[i]->index_number)) out.push_back(static_cast<int>(i));
        return out;
    }
    cmStep* bound(cmReservation* r, int binding, long wall_clock) {
        cmStep* s = addStep({"s" + std::to_string(steps.size() + 1)});
        s->stepVars().wallClockLimit.hard(wall_clock);
        r->get_ref("test");
        s->bound_reservation = r;
        s->setReservationBindingMethod(binding);
        return s;
    }

    // The steps whose containers meet [now + start, now + end) in the
    // scheduler's space, as "host:item" in the search's order.
    std::string stepsMeeting(long start, long end) {
        std::multimap<std::string, std::string> found;
        hard->searchOverlapJobStep(found, now + start, now + end);
        std::string out;
        for (const auto& [host, item] : found) out += host + ":" + item + " ";
        return out;
    }
    // A space as a cycle builds it (the fixture's steps are all waiting,
    // so it starts empty), used by the scheduler.
    ClusterAvailabilityVSpace* cycleSpace() {
        space = std::make_unique<ClusterAvailabilityVSpace>(nullptr, hard.get());
        JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
        collection->locksem();
        space->initialize();
        collection->unlocksem();
        hard->useAvailabilitySpace(space.get());
        return space.get();
    }

    std::unique_ptr<Hard> hard;
    std::vector<cmReservation*> held;
    long now = 0;
    // Declared after what its containers point at: it goes first.
    std::unique_ptr<ClusterAvailabilityVSpace> space;
};

// The windows are half-open: a reservation that ends where the window
// starts, or starts where it ends, is not listed; equal hosts keep the
// order of the reservation ids; cancelled and complete ones never count.
TEST_F(ReservationOverlapTest, TheReservationSearchListsWhatMeetsTheHalfOpenWindow) {
    reservation("hostb.1.r", -600, 600, {0});  // ends at the window's start
    reservation("hostb.2.r", 100, 100, {1});
    reservation("hosta.3.r", 1000, 600, {2});  // starts at the window's end
    reservation("hosta.4.r", 999, 600, {2});
    reservation("hosta.5.r", 0, 1000, {3}, RESERVATION_CANCEL);
    reservation("hosta.6.r", 0, 1000, {3}, RESERVATION_COMPLETE);
    reservation("hostb.7.r", -10, 20, {3});
    EXPECT_EQ(overlapping(0, 1000), "hosta:4.r hostb:2.r hostb:7.r ");
    EXPECT_EQ(overlapping(2000, 3000), "");
}

TEST_F(ReservationOverlapTest, TheMachinesOfOverlappingReservationsAreSetAndOnlyThose) {
    EXPECT_EQ(machinesHeld(0, 1000), std::vector<int>{});  // every bit cleared, none set
    reservation("h.1.r", 0, 600, {0, 1});
    reservation("h.2.r", 600, 600, {2});
    reservation("h.3.r", 0, 600, {3}, RESERVATION_CANCEL);
    EXPECT_EQ(machinesHeld(0, 600), (std::vector<int>{0, 1}));
    EXPECT_EQ(machinesHeld(0, 601), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(machinesHeld(0, 601, "h.1.r"), (std::vector<int>{2}));
    EXPECT_EQ(machinesHeld(1200, 1800), std::vector<int>{});
}

// A firmly bound step that would outlast its reservation is refused, with
// one reason however many steps are; a softly bound one never is, nor one
// the cluster lets run past the end, nor any for a reservation's selection.
TEST_F(ReservationOverlapTest, OnlyAFirmlyBoundStepOutlastingItsReservationIsRefused) {
    cmReservation* r = reservation("h.1.r", 0, 3600, {0});
    struct Row {
        const char* name;
        int binding;
        long wall_clock;
        int whatfor;
        bool exceed;
        bool allowed;
    };
    const Row rows[] = {
        {"firm, ends with the reservation", RESERVATION_BIND_FIRM, 3600 - 5, 0, false, true},
        {"firm, a second too long", RESERVATION_BIND_FIRM, 3600 - 4, 0, false, false},
        {"soft, far too long", RESERVATION_BIND_SOFT, 90000, 0, false, true},
        {"firm, the cluster lets it exceed", RESERVATION_BIND_FIRM, 90000, 0, true, true},
        {"firm, for a reservation's selection", RESERVATION_BIND_FIRM, 90000, 1, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CvConfig::this_cluster->reservationCanBeExceeded(row.exceed);
        EXPECT_EQ(hard->stepWCLLessThanReservationDuration(bound(r, row.binding, row.wall_clock), row.whatfor),
                  row.allowed);
        EXPECT_EQ(reasons(), row.allowed ? "" : "Step end time is beyond its reservation's end time.\n");
    }
    CvConfig::this_cluster->reservationCanBeExceeded(false);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(hard->stepWCLLessThanReservationDuration(bound(r, 4, 7200), 0));
    EXPECT_EQ(reasons(), "Step end time is beyond its reservation's end time.\n");
}

// The job steps listed are those of the running, starting and top-dog
// containers of the scheduler's space that meet the half-open window, keyed
// by their job's schedd host with the job and step numbers, in the space's
// order within a host; reservation containers list nothing; without a
// space nothing is listed.
TEST_F(ReservationOverlapTest, TheStepSearchListsTheContainersThatMeetTheHalfOpenWindow) {
    EXPECT_EQ(stepsMeeting(0, 1000), "") << "no space";
    auto job = std::make_unique<cmJob>();
    job->scheddHost(string("sched.example"));
    job->number(7);
    cmStep* of_job = addStep({"sched.7.2"});
    of_job->cm_job = job.get();
    cmStep* starting = addStep({"hostb.4.1"});
    starting->stepVars().wallClockLimit.hard(600);
    cmStep* top = addStep({"hosta.2.0"});
    top->stepVars().wallClockLimit.hard(600);
    cmStep* late_top = addStep({"hosta.9.0"});
    late_top->stepVars().wallClockLimit.hard(600);
    StartingCMStepContainer entry(starting);
    TopDog td(top);
    td.setStartTime(now + 999);
    TopDog late(late_top);
    late.setStartTime(now + 1000);  // starts at the window's end

    ClusterAvailabilityVSpace* cas = cycleSpace();
    EXPECT_EQ(stepsMeeting(0, 1000), "") << "an empty space";
    auto running = [&](const char* id, long start, long end) {
        cas->addResourceContainer(new ResourceUpdatingCMStepContainer(addStep({id}), now + end, now + start,
                                                                      PreemptResourcesTracker::TERMINATE));
    };
    running("hostb.3.0", -100, 0);  // ends at the window's start
    running("hosta.1.0", -100, 1);
    running("hosta.5.0", 500, 2000);
    running("hostc.6.0", 1000, 1500);  // starts at the window's end
    cas->addResourceContainer(new ResourceUpdatingCMReservationContainer(now + 1000, now, string("hostr.8.r")));
    cas->addResourceContainer(
        new ResourceUpdatingCMStepContainer(of_job, now + 60, now - 60, PreemptResourcesTracker::TERMINATE));
    cas->addResourceContainer(entry.createResourceUpdatingContainer(now));
    cas->addResourceContainer(td.createResourceUpdatingContainer());
    cas->addResourceContainer(late.createResourceUpdatingContainer());
    EXPECT_EQ(stepsMeeting(0, 1000), "hosta:1.0 hosta:2.0 hosta:5.0 hostb:4.1 sched.example:7.2 ");
    // Within a host by end time: the top dogs end near 1600, before 5.0.
    EXPECT_EQ(stepsMeeting(1000, 1001), "hosta:2.0 hosta:9.0 hosta:5.0 hostc:6.0 ");
    EXPECT_EQ(stepsMeeting(-100, -99), "hosta:1.0 hostb:3.0 ");
    hard->useAvailabilitySpace(nullptr);
    space.reset();
    of_job->cm_job = nullptr;
}

}  // namespace
