/*
 * Runs the scheduler's attempt to place a step on small made-up clusters and compares what comes
 * out as text. A case's builder sets up machines, networks and a step on the fixture, attempt()
 * then runs Hard::schedule_step on that step and joins placement, reasons, dispatching records and
 * trace into one string. The tests hold that string against an expected file, against a second run
 * with other trace flags, or against single phrases. The time line, the reasons and the cluster
 * configuration are shared by the whole process, so the table-driven tests tear the fixture down
 * and set it up again before they build a case. An accumulator handed back by attempt() belongs to
 * the caller, who releases it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "HoldAndDeferFixture.h"
#include "SelectionTranscript.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/CvSwitchAdapter.h"
#include "job/CvNetworkUsage.h"
#include "lib/thread/RASRecord.h"
#include "reservations/ReservationsState.h"
#include "reservations/cmReservation.h"
#include "FixtureReservations.h"
#include "booking/PreemptResourcesTracker.h"
#include "machines/MachineRefusalLines.h"
#include "machines/StepScheduleResult.h"
#include "scheduling/ClusterAvailabilityVSpace.h"
#include "scheduling/Hard.h"
#include "scheduling/JobStartPreemptCollection.h"
#include "scheduling/ResourceUpdatingContainer.h"
#include "scheduling/SchedStructs.h"
#include "steps/cmJob.h"
#include "util/BitVector.h"
#include "thread/RASModule.h"
#include "util/VirtualSpaces.h"

namespace {

using selection_transcript::names;
using selection_transcript::readFile;
using selection_transcript::reasons;
using selection_transcript::transcript;

// The default of cluster(). Cases that want a machine full under it book 2 tasks on it with
// busy().
constexpr const char* kPolicy = "S:2:0 C:batch:2:0:0";
// A switch network's adapters as a startd reports them: the aggregate
// adapter of the network and its member with the windows.
constexpr const char* kBothNetworks =
    "G:ag7:tro_all:m:7:1:0 M:sn7:switch:m:7:1:16 G:ag9:tro_all:m:9:1:0 M:sn9:switch:m:9:1:16";
// The M entries differ in their last field, 0 for sn1 and 8 for sn2: a step needing a window is
// refused on network 1 and fits on network 2.
constexpr const char* kWindowsOnNetwork2 =
    "G:ag1:tro_single:m:1:1:0 M:sn1:switch:m:1:1:0 G:ag2:tro_single:m:2:1:0 M:sn2:switch:m:2:1:8";

// The placement of a chain: per step its nodes' machines and tasks.
std::string chain_text(Accumulator* acc) {
    // A failed attempt still gets a line of its own, so its expected text differs from that of a
    // placement with no machines.
    if (!acc) return "none\n";
    std::string out;
    for (Accumulator* a = acc; a; a = a->nextAccumulator()) {
        out += "fabric " + std::to_string(a->fabric) + " tasks " + std::to_string(a->taskCount()) + " nodes";
        // Nodes without machines are left out but the others keep their index: lists filled at 0
        // and 2 print as [0:...] and [2:...].
        for (size_t n = 0; n < a->run_list.size(); ++n)
            if (a->run_list[n].size() > 0) out += " [" + std::to_string(n) + ":" + names(a->run_list[n]) + " ]";
        out += "\n";
    }
    return out;
}

// The using-declarations and the public section are there for the case builders, plain lambdas
// outside the class that reach the cluster through a reference to the fixture.
class SchedulingAttemptTest : public HoldAndDeferFixture {
public:
    using HoldAndDeferFixture::addMachine;
    using HoldAndDeferFixture::addStep;
    using HoldAndDeferFixture::machines;
    using HoldAndDeferFixture::steps;
    using HoldAndDeferFixture::clock;
    using HoldAndDeferFixture::daemon;

    void SetUp() override {
        // The base goes first: the clock read further down to start the time line is the one it
        // has set up.
        HoldAndDeferFixture::SetUp();
        // The records show the spaces' times in local time.
        setenv("TZ", "UTC", 1);
        // The C library may keep the zone it read earlier, so the changed TZ is applied explicitly
        // before any time is formatted.
        tzset();
        hard = std::make_unique<Hard>();
        // The same width as the vectors matchAll() builds; a machine's index_number has to stay
        // below 64.
        hard->set_number_bits(64);
        printer.setFlags(D_ALWAYS | D_SCHED | D_CM | 0x100000000ULL);
        virtual_spaces().initialize();
        // Space 0 begins at the manual clock's present, so times the cases give relative to now
        // line up with the time line.
        virtual_spaces().setTimeAtVirtualSpace(0, clock.now().tv_sec);
        // The returned text is dropped. Reasons are kept outside the fixture, and the call is made
        // for its effect on them before a case starts.
        reasons();
    }
    void TearDown() override {
        // Only machines a case put on the reservation path need this. They leave the queue under
        // the write lock, before the base class takes the cluster down.
        if (onReservationPath) {
            LOCK_TRACE(lockNamedWrite, &daemon->serverpath.lock, "serverpath");
            for (cmMachine* m : machines) daemon->RESserverpath.dequeue(m);
            LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
        }
        onReservationPath = false;
        // The steps hold a plain pointer to the job, so it is cleared before the test's reference
        // to the job is given up.
        for (cmStep* s : steps) s->cm_job = nullptr;
        if (job) job->rel_ref("test");
        job = nullptr;
        release_fixture_reservations(held, steps);
        if (CvCluster* c = CvConfig::this_cluster) c->reservationCanBeExceeded(false);
        // Hard is detached from the space before the space is destroyed, and the space goes before
        // the Hard it was built with. Any other order would leave one of them holding a pointer to
        // a destroyed object.
        hard->useAvailabilitySpace(nullptr);
        space.reset();
        virtual_spaces().initialize();
        hard.reset();
        HoldAndDeferFixture::TearDown();
    }

    // Machines m0.. of `policy`; the class's machines and initiators and
    // the idle machines count them all.
    void cluster(int n, const std::string& policy = kPolicy, const std::string& adapters = "") {
        // Numbering goes on from the machines already there: after cluster(2), a further
        // cluster(1) would add m2 and set the totals for three machines.
        const int first = static_cast<int>(machines.size());
        for (int i = first; i < first + n; ++i) addMachine({"m" + std::to_string(i), policy, "", false, 0, adapters});
        ClassRec* cls = classRecord("batch");
        // The totals are set, not added to, and are computed over the whole machine list. A case
        // that makes machines busy afterwards does not lower them.
        int initiators = 0;
        for (cmMachine* m : machines) initiators += m->max_starters;
        cls->num_node_avail.setReal(static_cast<int>(machines.size()));
        cls->num_init_avail.setReal(initiators);
        hard->idleMachines().setReal(static_cast<int>(machines.size()));
    }
    void networks(std::initializer_list<uint64_t> ids) {
        for (uint64_t id : ids) CvConfig::this_cluster->add_networkid(id);
    }
    // Gives each node of the step a vector with the bit of every present machine set, so the
    // attempt starts from all machines as candidates. Call it after cluster(), since machines
    // added later have no bit. A second call replaces the vectors and frees the old ones.
    void matchAll(cmStep* s) {
        int n = 0;
        s->nodes().list.traverse([&](Node*) {
            if (s->step_vector.size() <= static_cast<size_t>(n)) s->step_vector.resize(n + 1, nullptr);
            auto* v = new BitVector(64, 0);
            for (cmMachine* m : machines) v->set(m->index_number);
            delete s->step_vector[n];
            s->step_vector[n] = v;
            ++n;
        });
    }
    // A step of one node of min..max machines, an hour's wall clock limit.
    cmStep* step(const std::string& id, int min = 1, int max = 1) {
        // For a step that needs more settings before its vectors are built, cases call addStep()
        // and prepared() themselves.
        return prepared(addStep({id, "batch", min, max, 1, true}));
    }
    cmStep* prepared(cmStep* s) {
        // The hour matters to the cases with time windows: the step's window runs from now to now
        // + 3600.
        s->stepVars().wallClockLimit.hard(3600);
        matchAll(s);
        return s;
    }
    static void network(cmStep* s, const char* name) {
        AdapterReq req;
        req.name = name;
        s->addAdapterReq(req);
    }
    // A usage of a network none of the machines is on: every machine
    // qualifies but for its adapters, so each fabric is worth a try.
    static void unservedUsage(cmStep* s) {
        // Network 77 is not among the ids that the cases list with networks(), so no fabric can
        // serve this usage.
        auto* net = new CvNetworkUsage;
        net->get_ref(nullptr);
        net->setNetworkType(ETHERNET_NETWORK);
        net->setNetworkId(77);
        net->setSubsystem(CvNetworkUsage::IP);
        s->runningForWrite().network_usages.push_back(net);
    }
    static void busy(cmMachine* m, int tasks) { m->tasks_running.increaseReal(tasks, 0); }
    // The steps become one job's coscheduled set, in this order.
    void coschedule(std::initializer_list<cmStep*> members) {
        // The fixture keeps one job and releases it in TearDown(), so a case can form one set. The
        // flag set on the members also makes attempt() take the step's lock around the scheduling
        // call.
        job = new cmJob;
        job->get_ref("test");
        job->id("co");
        for (cmStep* s : members) {
            job->addStep(s);
            s->cm_job = job;
            s->stepVars().setFlag(STEPVARS_FLAG_COSCHEDULE, true);
        }
    }
    cmReservation* reservation(const char* id, time_t start, int duration, std::initializer_list<cmMachine*> members) {
        // The reservation is recorded in held, from which TearDown() releases it along with the
        // steps bound to it.
        return enter_fixture_reservation(held, id, start, duration, members);
    }
    // The scheduler's space as a cycle builds it, with a running-step
    // container for each of `running` ({id, start, end}) added.
    void cycleSpace(std::initializer_list<std::tuple<const char*, time_t, time_t>> running) {
        // The space is built from Hard and handed to it at the end, once the running steps are in.
        // TearDown() undoes this in reverse.
        space = std::make_unique<ClusterAvailabilityVSpace>(nullptr, hard.get());
        JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
        collection->locksem();
        space->initialize();
        collection->unlocksem();
        // The tuple gives start before end while the container takes end before start. For
        // sch.6.0, given as now - 600 and now, the container gets now first and now - 600 second.
        for (const auto& [id, start, end] : running)
            space->addResourceContainer(
                new ResourceUpdatingCMStepContainer(addStep({id}), end, start, PreemptResourcesTracker::TERMINATE));
        hard->useAvailabilitySpace(space.get());
    }
    void bindFirm(cmStep* s, cmReservation* r) {
        // The pointer stored in the step gets a reference of its own, beside the one the fixture's
        // list stands for.
        r->get_ref("test");
        s->bound_reservation = r;
        s->setReservationBindingMethod(4);
    }

    // Every amount the attempts book, over the spaces of the time line.
    std::string amounts() {
        std::string out;
        // The number of spaces is read at the time of the call, so comparing two results also
        // shows a space that an attempt added and left behind: the lines would have another pair
        // at the end.
        const int spaces = virtual_spaces().getNumberVirtualSpaces();
        for (cmMachine* m : machines) {
            out += std::string(m->name.data()) + ":";
            for (int v = 0; v < spaces; ++v)
                out += " " + std::to_string(m->tasks_running.getVirtual(v)) + "/" +
                       std::to_string(m->steps_running.getVirtual(v));
            out += "\n";
        }
        return out;
    }

    // One attempt with dispatching-cycle records on: the placement, the
    // reasons, the trace and the record's subject and data.
    std::string attempt(cmStep* s, Accumulator*& acc, int whatfor = 0) {
        // A directory per attempt keeps one attempt's records out of the next one's text. The
        // counter is not reset by TearDown(), so names do not repeat within a test.
        const std::string ras_dir = dir + "/ras" + std::to_string(++attempts);
        mkdir(ras_dir.c_str(), 0700);
        auto* ras = new RASModule((ras_dir + "/CM.RAS").c_str(), rastest::kQueueForEveryRecord, 1000, "", "", "w");
        ras->processTraceFlags("DP");
        RASModule::setDefRASModule(ras);
        // Lines logged while the case was built are dropped here, so the trace begins with the
        // attempt itself.
        sink.clear();
        const bool cosched = s->stepVars().coschedule();
        // A coscheduled step is locked by the caller before schedule_step; for other steps no lock
        // is taken here.
        if (cosched) s->lockReadToPromote();
        acc = hard->schedule_step(s, whatfor);
        if (cosched) s->unlock();
        // The trace is copied before the record module is taken out, so anything logged by that is
        // not part of it. The record file is read only after the module is out.
        const std::vector<std::string> lines = sink.lines();
        RASModule::setDefRASModule(nullptr);
        std::string out = "-- placement\n" + chain_text(acc) + "-- reasons\n" + reasons() + "-- records\n";
        for (const std::string& record : rastest::splitRecords(readFile(ras_dir + "/CM.RAS"))) {
            const std::vector<std::string> f = rastest::splitFields(record);
            // Field 6 of a record is its subject. Of the fields after it, those that start with
            // '>' are kept as data and the rest are skipped, and a shorter record adds nothing.
            if (f.size() > 6) out += "subject: " + f[6] + "\n";
            for (size_t i = 7; i < f.size(); ++i)
                if (!f[i].empty() && f[i][0] == '>') out += "data: " + f[i] + "\n";
        }
        // This message outlives the attempt: it is what the step's next record carries along.
        out += "extra: " + std::string(s->cycleRecords()._extraRASMsg.data()) + "\n";
        return out + "-- trace\n" + transcript(lines);
    }

    // Declared before space so that, should TearDown() not have run, the members' reverse
    // destruction still removes the space before the Hard it points to.
    std::unique_ptr<Hard> hard;
    std::unique_ptr<ClusterAvailabilityVSpace> space;
    // Set by the case that queues a machine on the reservation path; tells TearDown() to take the
    // machines off again.
    bool onReservationPath = false;
    cmJob* job = nullptr;
    std::vector<cmReservation*> held;
    int attempts = 0;
};

// One attempt and its expected result. The builder runs on a freshly set up fixture and may leave
// nothing to clean up that TearDown() does not know of.
struct AttemptCase {
    // Also the name of the expected file, so it has to be unique in the table and usable as a file
    // name.
    const char* name;
    // Builds the cluster and the step; answers the step to try.
    std::function<cmStep*(SchedulingAttemptTest&)> build;
    bool placed;
    // Handed to schedule_step as it is; 1 selects machines for a reservation, which exempts the
    // case from the check on the last interfering space.
    int whatfor = 0;
};

// The builders capture nothing and get the fixture as an argument, so the table can be made once
// while the fixture is rebuilt between cases.
std::vector<AttemptCase> attemptCases() {
    using T = SchedulingAttemptTest;
    return {
        {"preempted_step_with_its_resources_free_resumes",
         [](T& t) {
             t.cluster(2);
             cmStep* s = t.step("s1");
             s->firstNode()->addMachine(string("m0"));
             s->state(Step::STATE_PREEMPTED);
             s->schedule_for_now = true;
             return s;
         },
         true},
        {"preempted_step_whose_machine_is_full_waits",
         [](T& t) {
             t.cluster(2);
             // Fills m0, the machine the step's node names, and leaves m1 open. The case still
             // expects no placement: a preempted step waits for its own machine.
             T::busy(t.machines[0], 2);
             cmStep* s = t.step("s1");
             s->firstNode()->addMachine(string("m0"));
             s->state(Step::STATE_PREEMPTED);
             return s;
         },
         false},
        {"no_fabric_requirement_is_tried_once_on_the_first_network",
         [](T& t) {
             t.cluster(2);
             t.networks({7, 9});
             return t.step("s1");
         },
         true},
        {"every_switch_network_is_tried_once",
         [](T& t) {
             t.cluster(2, kPolicy, kBothNetworks);
             t.networks({7, 9});
             cmStep* s = t.step("s1");
             T::network(s, "tro_all");
             return s;
         },
         true},
        {"one_switch_network_is_tried_on_each_fabric_from_the_revolving_one",
         [](T& t) {
             t.cluster(2);
             t.networks({7, 9, 11});
             // Higher than any index into the three networks, so the counter cannot serve directly
             // as the position to start from.
             t.hard->revolving_fabric = 4;
             cmStep* s = t.step("s1");
             T::network(s, "tro_single");
             T::unservedUsage(s);
             return s;
         },
         false},
        // Network 1 has no window free: refused there (result 1), placed on
        // network 2 with only the adapters checked again.
        {"one_switch_network_is_placed_on_the_fabric_that_serves_it",
         [](T& t) {
             t.cluster(2, kPolicy, kWindowsOnNetwork2);
             t.networks({1, 2});
             // Makes network 1 the first to be tried, so the step has to be refused there before
             // network 2 gets its turn.
             t.hard->revolving_fabric = 1;
             cmStep* s = t.step("s1", 2, 2);
             T::network(s, "tro_single");
             return s;
         },
         true},
        {"one_switch_network_with_no_fabric_listed_is_not_tried",
         [](T& t) {
             // No networks() call follows: the step asks for a switch network while the cluster
             // lists none, and nothing is placed.
             t.cluster(2);
             cmStep* s = t.step("s1");
             T::network(s, "tro_single");
             return s;
         },
         false},
        {"no_machine_on_the_first_fabric_ends_the_attempt",
         [](T& t) {
             t.cluster(2);
             t.networks({7, 9});
             // Both machines are full whatever the network, so a second fabric could not help, and
             // the attempt is expected to stop after the first.
             for (cmMachine* m : t.machines) T::busy(m, 2);
             cmStep* s = t.step("s1");
             T::network(s, "tro_single");
             return s;
         },
         false},
        {"machines_for_a_reservation",
         [](T& t) {
             t.cluster(2);
             LOCK_TRACE(lockNamedWrite, &t.daemon->serverpath.lock, "serverpath");
             t.daemon->RESserverpath.enqueue(t.machines[1]);
             LOCK_TRACE(unlockNamed, &t.daemon->serverpath.lock, "serverpath");
             t.onReservationPath = true;
             return t.step("s1");
         },
         true, 1},
        {"packing_for_unlimited_blocking",
         [](T& t) {
             t.cluster(2);
             // Three on two machines cannot go one to a machine. Packed, they fit, as a machine
             // takes 2 under the default policy.
             cmStep* s = t.addStep({"s1", "batch", 3, 3, 1, true});
             s->stepVars().blockingKind = StepVars::BLOCKING_UNLIMITED;
             t.prepared(s);
             return s;
         },
         true},
        {"blocking_for_a_blocking_factor",
         [](T& t) {
             t.cluster(2);
             cmStep* s = t.addStep({"s1", "batch", 4, 4, 1, true});
             s->stepVars().blockingKind = StepVars::BLOCKING_VALUE;
             // 4 in blocks of 2 makes two blocks, one for each of the two machines.
             s->stepVars().blocking = 2;
             t.prepared(s);
             return s;
         },
         true},
        {"host_list_for_named_hosts",
         [](T& t) {
             t.cluster(2);
             cmStep* s = t.step("s1");
             // Index 0 refers to the entry pushed next, so m1 has to be the first name in the host
             // list.
             s->firstNode()->hostListIndex(0);
             s->host_list.push_back(string("m1"));
             return s;
         },
         true},
        {"not_shared_step_short_of_idle_machines",
         [](T& t) {
             t.cluster(2);
             cmStep* s = t.step("s1", 3, 3);
             s->nodeUsage(Step::NOT_SHARED);
             return s;
         },
         false},
        {"firmly_bound_step_outlasting_its_reservation",
         [](T& t) {
             t.cluster(2);
             cmStep* s = t.step("s1");
             // The reservation lasts 600 seconds from now and the step's limit is 3600, so the
             // step would run 3000 seconds past its end.
             t.bindFirm(s, t.reservation("sch.1.r", t.clock.now().tv_sec, 600, {t.machines[0]}));
             return s;
         },
         false},
        {"window_over_two_spaces_lists_the_reservations_it_meets",
         [](T& t) {
             t.cluster(2);
             const time_t now = t.clock.now().tv_sec;
             // The second space starts halfway through the step's hour, which makes the window
             // from now to now + 3600 cover both.
             t.hard->addVirtualSpace(now + 1800);
             // This one, from now + 600 to now + 1200, lies inside the window. The next runs from
             // now - 600 to now and ends just as the window opens.
             t.reservation("sch.3.r", now + 600, 600, {t.machines[1]});
             t.reservation("sch.4.r", now - 600, 600, {t.machines[1]});
             return t.step("s1");
         },
         true},
        {"window_over_two_spaces_lists_the_job_steps_it_meets",
         [](T& t) {
             t.cluster(2);
             const time_t now = t.clock.now().tv_sec;
             t.hard->addVirtualSpace(now + 1800);
             // One ends where the window starts; two meet it.
             t.cycleSpace(
                 {{"sch.5.0", now - 600, now + 600}, {"sch.6.0", now - 600, now}, {"schb.2.1", now, now + 3600}});
             return t.step("s1");
         },
         true},
        {"scale_across_step_placed_in_part",
         [](T& t) {
             t.cluster(2);
             // One machine of the two asked for stays open. For a scale-across step that part
             // counts as a placement; with both full, as in the next case, there is none.
             T::busy(t.machines[1], 2);
             cmStep* s = t.step("s1", 2, 2);
             s->stepVars().setFlag(STEPVARS_FLAG_SCALE_ACROSS, true);
             return s;
         },
         true},
        {"scale_across_step_with_nothing_placed",
         [](T& t) {
             t.cluster(2);
             for (cmMachine* m : t.machines) T::busy(m, 2);
             cmStep* s = t.step("s1", 2, 2);
             s->stepVars().setFlag(STEPVARS_FLAG_SCALE_ACROSS, true);
             return s;
         },
         false},
        {"coscheduled_set_of_one_that_does_not_fit",
         [](T& t) {
             t.cluster(2);
             cmStep* s = t.step("co.1", 3, 3);
             t.coschedule({s});
             return s;
         },
         false},
        {"coscheduled_pair_placed_side_by_side",
         [](T& t) {
             // Under this policy a machine taken by one step has no room for the other, so the
             // pair has to spread over both machines.
             t.cluster(2, "S:1:0 C:batch:1:0:0");
             cmStep* a = t.step("co.1");
             cmStep* b = t.step("co.2");
             t.coschedule({a, b});
             return a;
         },
         true},
        {"coscheduled_second_step_failing_takes_the_first_back",
         [](T& t) {
             t.cluster(2, "S:1:0 C:batch:1:0:0");
             cmStep* a = t.step("co.1");
             // The first step takes one machine and leaves one, but this step needs two. The set
             // fails as a whole, and the amounts booked for co.1 must be gone afterwards.
             cmStep* b = t.step("co.2", 2, 2);
             t.coschedule({a, b});
             return a;
         },
         false},
    };
}

// Each case through the attempt: its placement, reasons, dispatching-cycle
// record, trace and growth of the revolving fabric (one for each single
// attempt that reached the fabrics) as its expected file shows; every
// amount is as it was and the last interfering space is given back (but
// for the machine selection of a reservation).
TEST_F(SchedulingAttemptTest, EachCaseAttemptsRecordsAndTracesAsItsExpectedFileShows) {
    // With the variable set, to whatever value, each file is rewritten before it is read back, so
    // the text comparison then says nothing. The checks on placement, amounts and the interfering
    // space still count.
    const bool write = std::getenv("CORV_WRITE_EXPECTED") != nullptr;
    for (const AttemptCase& c : attemptCases()) {
        SCOPED_TRACE(c.name);
        // The framework has already set the fixture up before the body and tears it down after it,
        // so this pair in the loop keeps the calls balanced while each case gets a fresh cluster.
        TearDown();
        SetUp();
        cmStep* s = c.build(*this);
        // Taken after the build, so tasks that the case itself made busy belong to the starting
        // amounts.
        const std::string before = amounts();
        const unsigned long revolving = hard->revolving_fabric;
        virtual_spaces().setLastInterferingVirtualSpace(0);
        Accumulator* acc = nullptr;
        std::string got = attempt(s, acc, c.whatfor);
        // The growth is recorded, not the value, since some cases set the counter to a start of
        // their own.
        got += "-- revolving fabric +" + std::to_string(hard->revolving_fabric - revolving) + "\n";
        EXPECT_EQ(acc != nullptr, c.placed);
        // Compared before the accumulator is released: the attempt itself has to undo its
        // bookings, without help from the release.
        EXPECT_EQ(amounts(), before);
        if (c.whatfor != 1) {
            EXPECT_EQ(virtual_spaces().getLastInterferingVirtualSpace(), 0);
        }
        if (acc) acc->rel_ref("test");
        const std::string path = selection_transcript::expectedDir("scheduling_attempt") + c.name + ".txt";
        if (write) std::ofstream(path) << got;
        EXPECT_EQ(got, readFile(path)) << path;
    }
}

// Each attempt's record carries the previous attempt's subject, and only
// that one: a step that keeps failing does not grow its records.
TEST_F(SchedulingAttemptTest, AnAttemptsRecordCarriesOnlyThePreviousAttemptsSubject) {
    cluster(1);
    busy(machines[0], 2);
    cmStep* s = step("s1");
    Accumulator* acc = nullptr;
    std::string last;
    // Three attempts are needed to tell the difference: the second carries the first one's subject
    // either way, and only from the third on would a growing record show two earlier subjects.
    for (int i = 0; i < 3; ++i) last = attempt(s, acc);
    EXPECT_EQ(acc, nullptr);
    EXPECT_NE(last.find("subject: cycle 0 step s1 schedule >:cycle 0 step s1 schedule NOW Failure NOW Failure\n"),
              std::string::npos)
        << last;
    EXPECT_EQ(std::string(s->cycleRecords()._extraRASMsg.data()), ">:cycle 0 step s1 schedule NOW Failure");
}

// The fabric an attempt places a step on is the one its booking takes:
// the placement, the selector the attempt leaves and the step's network
// usages once the cycle books it all name network 2, where the windows
// are; the map's build that follows asks for any network again.
TEST_F(SchedulingAttemptTest, APlacementOnTheSecondFabricIsBookedOnThatFabric) {
    cluster(2, kPolicy, kWindowsOnNetwork2);
    networks({1, 2});
    hard->revolving_fabric = 1;
    cmStep* s = step("s1", 2, 2);
    network(s, "tro_single");
    Accumulator* acc = nullptr;
    const std::string out = attempt(s, acc);
    ASSERT_NE(acc, nullptr) << out;
    // Shows that network 1 really was tried first; without it, a direct placement on network 2
    // would pass the checks below.
    EXPECT_NE(out.find("Attempting fabric number 1 [0] for step s1."), std::string::npos) << out;
    EXPECT_EQ(acc->fabric, 2u);
    EXPECT_EQ(CvSwitchAdapter::_use_fabric_global.load(), 2u);

    // The booking is made with the step's lock held, and the undoing below with its write lock.
    lockStepReadToPromote(&s->stepLock(), "s1", "test", __LINE__);
    hard->virtual_assign_step(s, acc);
    unlockStep(&s->stepLock(), "s1", "test", __LINE__);
    ASSERT_EQ(s->networkUsages().size(), 1u);
    EXPECT_EQ(s->networkUsages()[0]->getNetworkId(), 2u);
    // Booked, the step is checked against what it holds, whatever the
    // selector says.
    auto* probe = new Machine_Allocation;
    probe->cm_machine = machines[0];
    probe->get_ref("test");
    // Points the selector at network 1, which has no windows. The check still has to answer 1,
    // from the network 2 booking the step holds.
    CvSwitchAdapter::_use_fabric_global = 1;
    EXPECT_EQ(hard->check_adapter_usage(s, s->firstNode(), probe, CvAdapter::IDEAL, 2), 1);
    probe->rel_ref("test");

    lockStepWrite(&s->stepLock(), "s1", "test", __LINE__);
    // Takes the booking back while the accumulator is still held; its release follows.
    hard->virtual_unassign_step(s);
    unlockStep(&s->stepLock(), "s1", "test", __LINE__);
    acc->rel_ref("test");
}

// Machines another step took in the cluster a walk goes through: used
// exclusively, running steps (for a not-shared step, or on a machine of
// exclusive mode), or one of those no longer available or too short of
// swap for the step besides; the others open. Per case the step to try.
struct TakenCase {
    const char* name;
    std::function<cmStep*(SchedulingAttemptTest&)> build;
    // The machines the attempt lists as taken, by the kind of their line.
    std::vector<std::pair<int, MachineRefusalLines::Kind>> refused;
};

std::vector<TakenCase> takenCases() {
    using T = SchedulingAttemptTest;
    using L = MachineRefusalLines;
    // These helpers are captured by copy in the builders below, which run after this function has
    // returned; captured by reference they would be gone by then.
    const auto taken = [](T& t, int i) { t.machines[static_cast<size_t>(i)]->exclusive_use.setReal(1); };
    const auto running = [](T& t, int i) { t.machines[static_cast<size_t>(i)]->steps_running.setReal(1); };
    const auto notShared = [](cmStep* s) {
        s->nodeUsage(Step::NOT_SHARED);
        return s;
    };
    return {
        {"used_exclusively_between_open_machines",
         [=](T& t) {
             t.cluster(5);
             // Leaves m1 and m4 open, one fewer than the three asked for, with taken machines
             // before, between and after the first open one.
             for (int i : {0, 2, 3}) taken(t, i);
             return t.step("s1", 3, 3);
         },
         {{0, L::EXCLUSIVELY_USED}, {2, L::EXCLUSIVELY_USED}, {3, L::EXCLUSIVELY_USED}}},
        {"not_shared_step_on_machines_running_steps",
         [=](T& t) {
             t.cluster(4);
             // m0 and m3 stay open, just enough for the step's two.
             for (int i : {1, 2}) running(t, i);
             return notShared(t.step("s1", 2, 2));
         },
         {{1, L::RUNNING_STEPS_NOT_SHARED}, {2, L::RUNNING_STEPS_NOT_SHARED}}},
        {"shared_step_shares_machines_running_steps",
         [=](T& t) {
             t.cluster(3);
             for (int i : {0, 1, 2}) running(t, i);
             return t.step("s1", 2, 2);
         },
         {}},
        {"machine_of_exclusive_mode_running_steps",
         [=](T& t) {
             t.cluster(3);
             // Only m0 gets the mode. m1 runs a step as well but must not be listed, as a shared
             // step may join it.
             t.machines[0]->getRunPolicy()->machine_mode = "exclusive";
             running(t, 0);
             running(t, 1);
             return t.step("s1", 2, 2);
         },
         {{0, L::RUNNING_STEPS_EXCLUSIVE}}},
        {"used_exclusively_and_no_longer_available",
         [=](T& t) {
             t.cluster(3);
             taken(t, 0);
             taken(t, 1);
             // m0 is now both used exclusively and no longer available. It must not be listed as
             // taken, which leaves m1 alone in the expected list.
             t.machines[0]->setFlag(cmMachine::SERVERPATH_CHANGE_PENDING, true);
             return notShared(t.step("s1"));
         },
         {{1, L::EXCLUSIVELY_USED}}},
        {"taken_machines_too_short_of_swap_for_the_step",
         [=](T& t) {
             t.cluster(3);
             taken(t, 0);
             running(t, 1);
             cmStep* s = notShared(t.step("s1"));
             s->stepVars().largePage = CV_LARGE_PAGE_MANDATORY;
             return s;
         },
         {{0, L::EXCLUSIVELY_USED}, {1, L::RUNNING_STEPS_NOT_SHARED}}},
        {"taken_machines_short_of_swap_for_the_image",
         [=](T& t) {
             t.cluster(3);
             taken(t, 0);
             running(t, 1);
             // 100 is below the image size of 1024 and m2's 4096 is above it. m0 and m1 are thus
             // unfit on two counts, and the line expected is the one for being taken.
             for (int i : {0, 1}) t.machines[static_cast<size_t>(i)]->set_swap_space(100);
             t.machines[2]->set_swap_space(4096);
             cmStep* s = notShared(t.step("s1"));
             s->stepVars().imageSize = 1024;
             return s;
         },
         {{0, L::EXCLUSIVELY_USED}, {1, L::RUNNING_STEPS_NOT_SHARED}}},
        {"step_of_a_reservation_on_taken_machines",
         [=](T& t) {
             t.cluster(3);
             taken(t, 0);
             taken(t, 2);
             cmStep* s = notShared(t.step("s1"));
             // The reservation holds m0 and m1. m2 is taken too but lies outside it, so no line is
             // expected for it. Its 7200 seconds outlast the step's 3600, so length is no reason
             // to refuse.
             t.bindFirm(s, t.reservation("tk.1.r", t.clock.now().tv_sec, 7200, {t.machines[0], t.machines[1]}));
             return s;
         },
         {{0, L::EXCLUSIVELY_USED}}},
    };
}

// A machine another step took is refused by the walk without the node check
// while the check's entry lines are not traced: the attempt places, lists
// its reasons in the same order among the open machines' and keeps the
// same tasks-met records, counts and trace as one that makes the check for
// every machine it visits (the entry lines traced), and lists each taken
// machine's line.
TEST_F(SchedulingAttemptTest, TakenMachinesAreRefusedAsTheNodeCheckRefusesThem) {
    const auto outcome = [this](cmStep* s, uint64_t traced) {
        // Has to come after SetUp(), which puts its own trace flags in place.
        printer.setFlags(traced);
        // The tasks-met records need a result set up before the attempt and transferred after it,
        // under the step's write lock; schedule_result is read once that is done.
        StepScheduleResult::setupScheduleResult(s);
        Accumulator* acc = nullptr;
        std::string out = attempt(s, acc);
        lockStepWrite(&s->stepLock(), s->id().data(), "test", __LINE__);
        StepScheduleResult::transferScheduleResult(s);
        unlockStep(&s->stepLock(), s->id().data(), "test", __LINE__);
        out += "-- tasks met\n";
        for (const StepScheduleResult::MachineResult& r : s->schedule_result->results())
            out += r.machine + ":" + std::to_string(r.id) + ":" + r.text + "\n";
        out += "-- checks " + std::to_string(hard->walk_counts.resource_checks) + " visits " +
               std::to_string(hard->walk_counts.machines_visited) + "\n";
        if (acc) acc->rel_ref("test");
        return out;
    };
    constexpr uint64_t kTraced = D_ALWAYS | D_SCHED | D_CM | 0x100000000ULL;
    for (const TakenCase& c : takenCases()) {
        SCOPED_TRACE(c.name);
        std::string checked;
        // The order matters: the run with entry lines makes the node check for every machine and
        // fills checked, then the run without them is compared with it.
        for (uint64_t flags : {kTraced | D_FUNC_EXIT, kTraced}) {
            TearDown();
            SetUp();
            cmStep* s = c.build(*this);
            virtual_spaces().setLastInterferingVirtualSpace(0);
            std::string got = outcome(s, flags);
            // The entry and exit lines are all the traced attempt has more.
            got = std::regex_replace(got, std::regex("^[^\n]*: (Entered|Exiting\\(L\\))\n", std::regex::multiline), "");
            if (flags & D_FUNC_EXIT) {
                checked = got;
                continue;
            }
            EXPECT_EQ(got, checked);
            // Cut off before the records and trace, so a line counts as listed only if it stands
            // among the placement and reasons.
            const std::string listed = got.substr(0, got.find("-- records\n"));
            size_t at = 0;
            for (const auto& [i, kind] : c.refused) {
                const string line = MachineRefusalLines::text(kind, machines[static_cast<size_t>(i)]->name.data());
                // The search goes on from the last hit, so the case's machines have to be given in
                // the order they are listed. After a miss the position stays, and the remaining
                // lines are still looked for.
                const size_t found = listed.find(line.data(), at);
                EXPECT_NE(found, std::string::npos) << line.data() << listed;
                if (found != std::string::npos) at = found;
            }
            // No other machine is listed as taken.
            for (size_t i = 0; i < machines.size(); ++i) {
                // Tries each kind of line for each machine, so a taken machine listed under the
                // wrong kind fails here too.
                for (int kind = 0; kind < MachineRefusalLines::KIND_COUNT; ++kind) {
                    const auto k = static_cast<MachineRefusalLines::Kind>(kind);
                    if (std::find(c.refused.begin(), c.refused.end(), std::pair{static_cast<int>(i), k}) != c.refused.end())
                        continue;
                    const string line = MachineRefusalLines::text(k, machines[i]->name.data());
                    EXPECT_EQ(listed.find(line.data()), std::string::npos) << line.data() << listed;
                }
            }
        }
    }
}

}  // namespace
