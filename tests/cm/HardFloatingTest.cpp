/*
 * Asks the Hard scheduler whether a request for floating resources fits into a fixed one-hour
 * interval, given what reservations, running steps and preemptors hold or give back. Each table
 * case sets the cluster's use, puts its holders into the scheduler's three lists, calls
 * checkOverlapFR and compares both the answer and a log line that shows which path led to it. The
 * holders are taken off the lists again before the next case. A second test starts from a step and
 * checks the total it asks for on its own behalf.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "JobsFixture.h"
#include "reservations/cmReservation.h"
#include "scheduling/Hard.h"
#include "config/CvCluster.h"

namespace {

using Requests = std::vector<std::pair<string, unsigned long>>;

// Both ends must fit in an int, because a step's expected_end_time is stored as one; 1800003600 is
// still below 2147483647.
constexpr time_t kStart = 1800000000;
constexpr time_t kEnd = kStart + 3600;

// A reservation whose window, state and floating resources the test sets.
class FixtureReservation : public cmReservation {
public:
    FixtureReservation(const char* id, time_t start, time_t end, reservation_state_code state) : cmReservation(id) {
        start_time = start;
        duration = static_cast<int>(end - start);
        setReservationStatus(state);
    }
};

struct HeldReservation {
    const char* id;
    time_t start;
    time_t end;
    reservation_state_code state;
    unsigned long licences;
};

struct RunningStep {
    time_t dispatched;
    time_t expected_end;
    unsigned long licences;   // held by its one task
};

// One question to the check: the cluster's licences (10 in all, 4 of disk)
// with their real use and the use planned beyond it, the holders in the scheduler's three
// lists, the request, and the answer with a line it must log.
struct OverlapCase {
    const char* what;
    unsigned long real_used;
    unsigned long planned;
    std::vector<HeldReservation> reservations;
    std::vector<RunningStep> running;
    std::vector<unsigned long> preemptors;   // licences each will need
    Requests request;
    // Id of the reservation that a change request is about, which must count neither as a holder
    // nor as a source of returned licences; null when there is none.
    const char* leave_out;
    bool does_not_fit;
    const char* line;
};

class HardFloatingTest : public JobsFixture {
protected:
    void SetUp() override {
        JobsFixture::SetUp();
        startWith("SCHEDULE_BY_RESOURCES = licence disk\nFLOATING_RESOURCES = licence(10) disk(4)\n");
        // The tests tell the paths apart by their log lines, so a category switched off here can
        // fail a case whose answer is right.
        printer.setFlags(D_ALWAYS | D_LOCKING | 0x500000000ULL);
        // In place of the configuration's scheduler; the daemon deletes it.
        delete daemon->the_scheduler;
        hard = new Hard;
        daemon->the_scheduler = hard;
    }

    // Real use, and planned use on top of it in the current space.
    void use(const char* name, unsigned long real, unsigned long planned) {
        CvResource* r = CvConfig::this_cluster->getResource(name, 0);
        // An ASSERT that fails here leaves only this helper; the calling test goes on with
        // whatever use was set so far.
        ASSERT_NE(r, nullptr);
        r->amount().setReal(real);
        r->amount().increaseVirtual(planned);
        ASSERT_EQ(r->availableReal(), real > r->initial() ? 0 : r->initial() - real);
        ASSERT_EQ(r->usedVirtual(), real + planned);
    }

    void hold(const HeldReservation& h) {
        auto* r = new FixtureReservation(h.id, h.start, h.end, h.state);
        // The test's own reference keeps the reservation alive until it is off the scheduler's
        // list; it is given back only after that.
        r->get_ref("test");
        r->floatingResources().addResource("licence", h.licences);
        hard->reservation_FR_list.insert_last(r);
        reservations.push_back(r);
    }

    // A running step of one task that holds `licences`.
    cmStep* stepHolding(const char* id, unsigned long licences, int workers = 1, int instances = 1) {
        cmStep* step = newStep(id);
        step->mode(Step::PARALLEL);
        auto* node = new Node;
        node->instances(1, instances);
        auto* worker = new Task;
        worker->numTasks(workers);
        // The amount is per task, so the step can hold up to workers * instances * licences; with
        // the default counts that is just `licences`.
        worker->addResourceReq("licence", licences)->setFloatingResource(true);
        node->addTask(worker);
        step->addNode(node);
        return step;
    }

    // Has work to do only if a test ends between filling and clearing the two vectors, as the case
    // loop empties them itself. It runs before the base class's tear-down because it still needs
    // the lists of hard, which belongs to the daemon.
    void TearDown() override {
        UiList<cmReservation>::cursor_t at = nullptr;
        for (cmReservation* r : reservations) {
            while (hard->reservation_FR_list.delete_elem(r, at)) at = nullptr;
            r->rel_ref("test");
        }
        UiList<cmStep>::cursor_t step_at = nullptr;
        for (cmStep* s : preemptors) {
            while (hard->preemptor_step_FR_list.delete_elem(s, step_at)) step_at = nullptr;
        }
        JobsFixture::TearDown();
    }

    Hard* hard = nullptr;
    std::vector<cmReservation*> reservations;
    std::vector<cmStep*> preemptors;
};

// The edges of the interval are the delicate part. A holder that ends exactly at kStart has ended
// and gives its licences back, while one that ends at kStart + 1 overlaps and gives back nothing.
// A waiting reservation that starts exactly at kEnd does not overlap, so all 10 licences can still
// be requested.
TEST_F(HardFloatingTest, RequestsAgainstWhatHoldersTakeAndGiveBackOverTheInterval) {
    // With 7 of 10 in use and a waiting reservation for 5, the virtual test has 3 + 0 - 5 = -2 and
    // refuses 4. With 3 in use it has 7 - 5 = 2, enough for 2 only because the preemptor's 1 is
    // not taken off there. Without reservations, 6 in use leaves 4 really, less the preemptor's 2,
    // which is too few for 3; the virtual test then passes on the full 4.
    const OverlapCase cases[] = {
        {"an empty request fits", 10, 0, {}, {}, {}, {}, nullptr, false, nullptr},
        {"a name the cluster does not define does not fit, even beside one that fits", 0, 0, {}, {}, {},
         {{"licence", 1}, {"tokens", 1}}, nullptr, true, "CAN NOT find new resource tokens in cluster"},
        {"a waiting reservation holding 5 of 10 leaves a request of 4 to the virtual test, which fails", 7, 0,
         {{"w", kStart + 60, kEnd + 60, RESERVATION_WAITING, 5}}, {}, {}, {{"licence", 4}}, nullptr, true,
         "AvailV(3)+reservReturnValue(0)-ovlpFRlist(5)=(-2)"},
        {"beside a waiting reservation the virtual test leaves preemptors out", 3, 0,
         {{"w", kStart, kEnd, RESERVATION_WAITING, 5}}, {}, {1}, {{"licence", 2}}, nullptr, false,
         "Enough 2 virtually (lresource_requested->initial(10), ovlp_FR_list(5), availV(7)"},
        {"an active reservation ending at the start gives its licences back", 10, 0,
         {{"a", kStart - 600, kStart, RESERVATION_ACTIVE, 4}}, {}, {}, {{"licence", 4}}, nullptr, false,
         "Enough REAL 4  (lresource_requested->initial(10), availV(0), usedV(10), topdog(0), job_return_value(0) "
         "reservation_return_value(4)"},
        {"one ending a second later overlaps and gives nothing back", 10, 0,
         {{"a", kStart - 600, kStart + 1, RESERVATION_ACTIVE, 4}}, {}, {}, {{"licence", 4}}, nullptr, true,
         "*TIME OVERLAPPED* with existing reservation."},
        {"a waiting reservation that starts at the interval's end does not overlap", 0, 0,
         {{"w", kEnd, kEnd + 60, RESERVATION_WAITING, 10}}, {}, {}, {{"licence", 10}}, nullptr, false,
         "No overlap with reservation(w)"},
        {"a cancelled reservation is not looked at", 7, 0, {{"c", kStart, kEnd, RESERVATION_CANCEL, 5}}, {}, {},
         {{"licence", 3}}, nullptr, false, "Enough REAL 3"},
        {"a change request's own waiting reservation is not counted", 7, 0,
         {{"own", kStart, kEnd, RESERVATION_WAITING, 5}}, {}, {}, {{"licence", 3}}, "own", false, "Enough REAL 3"},
        {"nor its own ending reservation's return", 10, 0, {{"own", kStart - 60, kStart, RESERVATION_SETUP, 4}}, {},
         {}, {{"licence", 4}}, "own", true, "Total reservation_return_value =0"},
        {"a running step expected to end at the start counts as ended", 10, 0, {}, {{kStart - 600, kStart, 3}}, {},
         {{"licence", 3}}, nullptr, false, "Existing job step s0 will end before new one starts."},
        {"one ending a second later overlaps", 10, 0, {}, {{kStart - 600, kStart + 1, 3}}, {}, {{"licence", 3}},
         nullptr, true, "*TIME OVERLAPPED* Existing job step s0 overlaps with new step."},
        {"a step holding none of a name adds nothing to it", 4, 0, {}, {{kStart - 600, kStart, 3}}, {},
         {{"disk", 1}}, nullptr, true, "Created new job step job_return_resources_list=disk[0]"},
        {"what preemptors will use is taken off the real amount", 6, 0, {}, {}, {2}, {{"licence", 3}}, nullptr,
         false, "Enough 3 virtually (lresource_requested->initial(10), availV(4)"},
        {"without preemptors the same request fits really", 6, 0, {}, {}, {}, {{"licence", 3}}, nullptr, false,
         "Enough REAL 3"},
        {"no more than the cluster has in all", 0, 0, {}, {}, {}, {{"licence", 11}}, nullptr, true,
         "Not enough total cluster floating resources, negative value."},
        {"an amount past the signed range never wraps into one that fits", 0, 0, {}, {}, {}, {{"licence", ULONG_MAX}},
         nullptr, true, "Not enough total cluster floating resources, negative value."},
    };
    for (const OverlapCase& c : cases) {
        SCOPED_TRACE(c.what);
        sink.clear();
        // The case's use figures apply to the resource it asks for. Disk is set to 0 in the other
        // cases, so that the use from a disk case does not linger.
        const bool disk = c.request.size() == 1 && c.request[0].first == "disk";
        use("licence", c.real_used, c.planned);
        use("disk", disk ? c.real_used : 0, disk ? c.planned : 0);
        for (const HeldReservation& h : c.reservations) hold(h);
        std::vector<cmStep*> running;
        for (const RunningStep& r : c.running) {
            cmStep* s = stepHolding(("s" + std::to_string(running.size())).c_str(), r.licences);
            s->dispatchTime(r.dispatched);
            s->expected_end_time = static_cast<int>(r.expected_end);
            hard->add_floating_step(s);
            running.push_back(s);
        }
        for (unsigned long need : c.preemptors) {
            cmStep* p = stepHolding("p", need);
            hard->preemptor_step_FR_list.insert_last(p);
            preemptors.push_back(p);
        }
        Requests request = c.request;
        // The string must outlive the call, which gets its address; a null pointer says that no
        // reservation is left out.
        const string leave_out = c.leave_out ? c.leave_out : "";
        EXPECT_EQ(hard->checkOverlapFR(kStart, kEnd, c.leave_out ? &leave_out : nullptr, request), c.does_not_fit);
        if (c.line) {
            EXPECT_TRUE(sink.contains(c.line)) << sink.text();
        }
        // The list locks are taken only for a request that is not empty.
        EXPECT_EQ(sink.contains("Attempting to lock reservation_FR_list for read"), !request.empty());
        for (cmStep* s : running) hard->remove_floating_step(s);
        // Each reservation leaves the list before its reference is released, so the list never
        // points at a freed object. Clearing the vector afterwards keeps TearDown from releasing
        // the same reference twice.
        for (cmReservation* r : reservations) {
            UiList<cmReservation>::cursor_t at = nullptr;
            while (hard->reservation_FR_list.delete_elem(r, at)) at = nullptr;
            r->rel_ref("test");
        }
        reservations.clear();
        for (cmStep* p : preemptors) {
            UiList<cmStep>::cursor_t at = nullptr;
            while (hard->preemptor_step_FR_list.delete_elem(p, at)) at = nullptr;
        }
        preemptors.clear();
    }
}

// The step's own question: a parallel step whose worker asks for 2 licences
// and may run 8 instances asks for 16 over the interval.
TEST_F(HardFloatingTest, AStepAsksForItsIdleTotalOverTheInterval) {
    // Four tasks on up to 2 instances make 8, and 2 licences each make 16. The node's minimum of 1
    // instance would ask for only 8, which would fit into 10, so the refusal shows that the
    // maximum is used.
    cmStep* step = stepHolding("h.1.0", 2, 4, 2);
    ASSERT_EQ(step->maxTaskInstanceCount(), 8);
    use("licence", 0, 0);
    EXPECT_TRUE(step->overlapsTimeRegionFR(kStart, kEnd)) << "16 of 10 do not fit";
    EXPECT_TRUE(sink.contains("Size of new floating resource list = 1 "));
    EXPECT_TRUE(sink.contains("CFR(10) >= newFR(16)"));
    EXPECT_TRUE(sink.contains("The step h.1.0 has floating resources that overlap with a reservation or step."));

    sink.clear();
    // Raises the cluster's total to exactly what the step asks for: a request equal to the free
    // amount fits.
    CvConfig::this_cluster->getResource("licence", 0)->initial(16);
    EXPECT_FALSE(step->overlapsTimeRegionFR(kStart, kEnd));
    EXPECT_TRUE(sink.contains("Enough REAL 16"));

    // A step that asks for nothing the cluster schedules is not looked at.
    sink.clear();
    // This step has no node and no requirement added here. The answer alone would not tell it from
    // a request that fits, so the missing "Checking new start_time" line is what proves that the
    // interval check was not entered.
    cmStep* other = newStep("h.2.0");
    EXPECT_FALSE(other->overlapsTimeRegionFR(kStart, kEnd));
    EXPECT_TRUE(sink.contains("Step h.2.0 has no overlap in floating resources."));
    EXPECT_FALSE(sink.contains("Checking new start_time"));
}

}  // namespace
