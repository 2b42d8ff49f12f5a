/*
 * Checks what becomes of preempted switch windows when a step displaces others: how many it takes,
 * how many return to an adapter's free count, and which step ids it inherits. A table row is
 * turned into steps, a starting entry and its dependences, the collection records the placement,
 * and counters, marks, ids and log lines are compared. The step path and the collection are
 * shared, so a case must be cleared away before the next one reuses its ids. The last test drives
 * the whole hand-over and reads the order of locks from the log.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "BookingFixture.h"
#include "config/ClassRules.h"
#include "config/CvAdapterManager.h"
#include "scheduling/JobStartPreemptCollection.h"
#include "steps/StepsState.h"

namespace {

// The windows a placed step takes over from the steps it preempts, on two
// configured switch adapters of machine bk0: sn0 on network 5 and sn1 on
// network 6, each with 10 free preempted windows. The preemptor "s" is of
// class hi, which suspends class lo and vacates class lov.
class AdapterWindowTransfersTest : public StepBookingTest {
public:
    // Stands for both networks at once: in the resume case a usage of 3 windows on it raises the
    // free counts of sn0 and sn1 by 3 each.
    static constexpr uint64_t kBoth = CvNetworkUsage::ALL_SWITCH_NETWORKS;

    // One user-space usage: `windows` a task on `network`.
    struct Usage {
        uint64_t network;
        int windows;
    };
    // A step the preemptor preempts directly, by suspension or not, that
    // may itself have used preempted windows of `inherited` steps.
    struct Dependence {
        bool suspend;
        std::vector<Usage> usages;
        // Marks a step that itself runs on windows taken from others. In the table a vacated
        // direct dependence hands something over only when this is set.
        bool used_preempted = false;
        std::vector<std::string> inherited;
    };
    // A preempted step whose resume the placement cancels.
    struct Resume {
        const char* cls;
        std::vector<Usage> usages;
    };
    // One row of the table, filled by position, so a new field belongs at the end with a default,
    // as the last two have. The fields up to resumes are input, those after them the expected
    // outcome, and the two closing flags are input again, choosing how the recording is called.
    struct Case {
        const char* name;
        const char* support;
        Step::state_code state;
        bool entry;   // the step has a starting entry and is recorded with it
        bool quazel;
        std::vector<Usage> need;
        std::vector<Dependence> direct;
        std::vector<Resume> resumes;
        // What comes of it.
        std::vector<int> free_deltas;   // sn0, sn1
        int used_on_sn0;                // by the preemptor
        // Whether the preemptor ends up flagged as using preempted windows. This can be true with
        // a count of 0, as when d0 only frees windows on sn1, which the preemptor does not use.
        bool marked;
        std::vector<std::string> preempted_ids;
        std::vector<std::string> lines;
        std::vector<std::string> absent;
        bool idle_resume_form = false;   // the resume form asked of an IDLE step
        bool entry_missing = false;      // recorded as with an entry, none made
    };

protected:
    void begin(const char* support) {
        // windowStep() looks the classes up by name, so this must run before a step is made.
        // record() gives suspended dependences class lo and the others class lov, in line with the
        // two preemption rules written here.
        startWith(std::string("SCHEDULER_TYPE = BACKFILL\nFLOATING_RESOURCES = licence(10)\nPREEMPTION_SUPPORT = ") +
                  support +
                  "\nclass hi {\n PREEMPT_CLASS = lo:ENOUGH:SUSPEND lov:ENOUGH:VACATE\n}\nclass lo {\n}\nclass lov {\n}\n");
        daemon->cm_thread_pool = new ThreadPool(1);
        printer.setFlags(D_ALWAYS | 0x2000000);
    }
    // The two adapters on the machine of the next case.
    void newMachine(int at) {
        // windowStep() places its steps on this machine, so a step lands wherever the latest call
        // pointed.
        this->at = at;
        adapters.clear();
        int n = 0;
        for (uint64_t network : {5, 6}) {
            auto* agg = new CvAdapterManager;
            agg->adapterName(string(("sn" + std::to_string(n++)).c_str()));
            agg->networkId(network);
            agg->isReady(true);
            machine(at)->resources().addAdapter(agg);
            // A start value above 0 lets an unwanted decrease show as well as an increase.
            agg->windowIds().getPreemptedStepFreeWindows() = 10;
            adapters.push_back(agg);
        }
    }
    void TearDown() override {
        // Also runs after a test that has already cleared its last case; both lists are then empty
        // and nothing is removed twice.
        endCase();
        StepBookingTest::TearDown();
    }
    // The collection and the step path emptied of the case's entries.
    void endCase() {
        JobStartPreemptCollection* c = JobStartPreemptCollection::theInstance();
        // Both removals need the collection's semaphore. The starting entries go first, because
        // their dependences were made from iterators into the preempt-pending set that is emptied
        // next.
        c->locksem();
        for (StartingCMStepContainer* e : entries) c->removeStartingCMStep(e);
        while (c->preemptPendingStepCount() > 0) c->destroyPreemptPendingStep(c->preemptPendingStepsBegin());
        c->unlocksem();
        // Ids such as s, d0 and r0 come back in the next case, and a step left in the path could
        // then be found in place of the new one.
        for (cmStep* s : in_path) {
            string key = s->id();
            daemon->global_steppath.dequeue(&key);
        }
        in_path.clear();
        entries.clear();
    }

    // Builds a step of one node with one task on the current machine and files it in the step
    // path. The filing matters for the recording: a step such as q1 is known to its preemptor only
    // by id and has to be found there.
    cmStep* windowStep(const std::string& id, const char* cls, const std::vector<Usage>& usages,
                       Step::state_code state) {
        cmStep* step = newStep(id.c_str(), state);
        step->class_rec = ClassRec::get(daemon->classpath, cls);
        EXPECT_NE(step->class_rec, nullptr) << cls;
        auto* node = new Node;
        auto* task = new Task;
        task->numTasks(1);
        node->addTask(task);
        node->addMachine(machine(at)->name, 1);
        step->addNode(node);
        for (const Usage& u : usages) {
            auto* net = new CvNetworkUsage;
            net->get_ref(nullptr);
            net->setNetworkId(u.network);
            net->setSubsystem(CvNetworkUsage::US);
            net->setNumberOfWindows(static_cast<uint16_t>(u.windows));
            net->setInstances(1);
            step->runningForWrite().network_usages.push_back(net);
        }
        string key = step->id();
        daemon->global_steppath.enqueue(step, &key);
        in_path.push_back(step);
        return step;
    }

    std::vector<int> freeCounts() {
        std::vector<int> counts;
        for (CvAdapterManager* a : adapters) counts.push_back(a->windowIds().getPreemptedStepFreeWindows() - 10);
        return counts;
    }

    // Runs the case's recording as the hand-over calls it.
    void record(const Case& c, cmStep*& s, std::vector<cmStep*>& all) {
        s = windowStep("s", "hi", c.need, c.state);
        if (c.quazel) s->mode(Step::QUAZEL);
        JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
        // Held until the recording has returned, so that the entry, its dependences and the
        // recording all see one state of the collection.
        collection->locksem();
        StartingCMStepContainer* entry = nullptr;
        // The entry field is what the recording is told, entry_missing is what the collection
        // really holds. With both set, the recording is told of an entry that is not there.
        if (c.entry && !c.entry_missing) {
            entry = new StartingCMStepContainer(s);
            collection->insertStartingCMStepContainer(entry);
            entries.push_back(entry);
        }
        int n = 0;
        for (const Dependence& d : c.direct) {
            // Ids follow the position in the row: d0, d1 for the dependences and r0, r1 for the
            // resumes further down.
            cmStep* p = windowStep("d" + std::to_string(n++), d.suspend ? "lo" : "lov", d.usages, Step::STATE_RUNNING);
            p->using_preempted_window_resources = d.used_preempted;
            for (const std::string& id : d.inherited) {
                // Inherited steps get no usages of their own, so the windows a case counts come
                // from the dependence alone.
                windowStep(id, "lo", {}, Step::STATE_PREEMPTED);
                p->preemptedStepIdsForWrite().insert(string(id.c_str()));
            }
            // The dependences go into this vector first and the resumes after them; a test that
            // picks steps by index relies on that order.
            all.push_back(p);
            // Without an entry there is nothing to attach the dependence to, and the step merely
            // stays in the path.
            if (!entry) continue;
            preempt_pending_set_iterator pp = collection->getPreemptPendingCMStepContainer(p);
            (*pp)->preempt_method = d.suspend ? CV_PREEMPT_SUSPEND : CV_PREEMPT_VACATE;
            entry->addDirectPreemptDependence(pp);
        }
        std::vector<cmStep*> resumes;
        n = 0;
        for (const Resume& r : c.resumes) {
            resumes.push_back(windowStep("r" + std::to_string(n++), r.cls, r.usages, Step::STATE_PREEMPTED));
            all.push_back(resumes.back());
        }
        // Drops what building the steps logged, so that the expected and the absent lines speak of
        // the recording only.
        sink.clear();
        // A preempted step is resuming and takes the resume form; a step in another state takes
        // the form for a start. Both are told c.entry, not whether an entry was made.
        if (c.state == Step::STATE_PREEMPTED)
            collection->recordPreemptedResumeByPreemption(s, resumes, c.entry);
        else
            collection->recordPreemptionWindowInfo(s, resumes, c.entry);
        collection->unlocksem();
    }

    std::vector<CvAdapterManager*> adapters;
    std::vector<StartingCMStepContainer*> entries;
    std::vector<cmStep*> in_path;
    int at = 0;
};

// Two rows worked through: a need of 8 with d0 and d1 freeing 6 each takes 6 and then 2, and the 4
// left over from d1 go to sn0's free count, giving {4, 0} and 8 used. With a single supplier of 4
// the step uses 4, nothing is freed and the rest of the need is dropped. Under NO_ADAPTER the only
// row that moves windows is the one with the vacated resume.
std::vector<AdapterWindowTransfersTest::Case> cases() {
    using T = AdapterWindowTransfersTest;
    // Heads the list of steps taken over, which follows one id to a line. Rows that expect this
    // line alone also expect empty preempted_ids.
    const std::string summary = "Step s using follow steps window count\n";
    return {
        {"a Quazel step records nothing", "FULL", Step::STATE_IDLE, true, true, {{5, 8}},
         {{true, {{5, 6}}, false, {}}}, {}, {0, 0}, 0, false, {}, {}, {"Record Preemption::", summary}},
        {"no starting entry records nothing", "FULL", Step::STATE_IDLE, true, false, {{5, 8}}, {}, {},
         {0, 0}, 0, false, {}, {}, {"Record Preemption::", summary}, false, true},
        {"a start sent at once with no cancelled resume writes the summary alone", "FULL", Step::STATE_IDLE,
         false, false, {{5, 8}}, {}, {}, {0, 0}, 0, false, {}, {summary}, {"Record Preemption::"}},
        {"an entry without dependences writes the summary alone", "FULL", Step::STATE_IDLE, true, false,
         {{5, 8}}, {}, {}, {0, 0}, 0, false, {}, {summary}, {"Record Preemption::"}},
        {"8 windows covered by 6 and 2, the rest freed", "FULL", Step::STATE_IDLE, true, false, {{5, 8}},
         {{true, {{5, 6}}, false, {}}, {true, {{5, 6}}, false, {}}}, {}, {4, 0}, 8, true, {"d0", "d1"},
         {"Record Preemption:: Preemptor Step s, need 8 window count on Network sn0.",
          "Record Preemption:: Step d0 free 6 window count on network sn0, Preemptor s used 6 from it.",
          "Record Preemption:: Step d1 free 6 window count on network sn0, Preemptor s used 2 from it.",
          "Network sn0 window information.", summary + "d0\nd1\n"},
         {}},
        {"a need of 8 with 4 supplied drops the rest", "FULL", Step::STATE_IDLE, true, false, {{5, 8}},
         {{true, {{5, 4}}, false, {}}}, {}, {0, 0}, 4, true, {"d0"},
         {"Record Preemption:: Step d0 free 4 window count on network sn0, Preemptor s used 4 from it."}, {}},
        {"windows on an adapter the preemptor does not use are freed", "FULL", Step::STATE_IDLE, true, false,
         {{5, 2}}, {{true, {{6, 3}}, false, {}}}, {}, {0, 3}, 0, true, {"d0"},
         {"Record Preemption:: Step d0 free 3 window count on network sn1, Preemptor s used 0 from it."}, {}},
        {"a suspended dependence without adapter preemption records nothing", "NO_ADAPTER", Step::STATE_IDLE, true, false,
         {{5, 8}}, {{true, {{5, 6}}, false, {}}}, {}, {0, 0}, 0, false, {}, {summary},
         {"Record Preemption:: Step d0"}},
        {"a suspended resume cancelled without adapter preemption goes back", "NO_ADAPTER", Step::STATE_IDLE, true, false,
         {{5, 8}}, {}, {{"lo", {{5, 6}}}}, {0, 0}, 0, false, {},
         {"Record Preemption:: Step r0 window count back to preempted list, since NO_ADAPTER for preemption"},
         {"used by s"}},
        {"a vacated resume cancelled is taken over", "NO_ADAPTER", Step::STATE_IDLE, true, false, {{5, 8}}, {},
         {{"lov", {{5, 6}}}}, {0, 0}, 6, true, {"r0"},
         {"Record Preemption:: Step r0 window count used by s.",
          "Record Preemption:: Step r0 free 6 window count on network sn0,Preemptor s used 6 from it."},
         {}},
        {"a terminated preemptor's preempted steps are inherited", "FULL", Step::STATE_IDLE, true, false,
         {{5, 4}}, {{false, {{5, 4}}, true, {"q1", "q2"}}}, {}, {0, 0}, 4, true, {"q1", "q2"},
         {"Record Preemption:: Step d0 free 4 window count on network sn0, Preemptor s used 4 from it.",
          summary + "q1\nq2\n"},
         {"window count used by s."}},
        {"a terminated dependence without preempted windows records nothing", "FULL", Step::STATE_IDLE, true,
         false, {{5, 4}}, {{false, {{5, 4}}, false, {}}}, {}, {0, 0}, 0, false, {}, {summary},
         {"Record Preemption:: Step d0"}},
        {"an idle step's resume recording does nothing", "FULL", Step::STATE_IDLE, true, false, {{5, 8}},
         {{true, {{5, 6}}, false, {}}}, {}, {0, 0}, 0, false, {}, {}, {}, true},
        {"a resume frees its suspended dependence's windows on both adapters", "FULL", Step::STATE_PREEMPTED,
         true, false, {{5, 2}}, {{true, {{T::kBoth, 3}}, false, {}}}, {}, {3, 3}, 0, false, {},
         {"Step d0, increase 3 window count on network sn0 machine bk",
          "Step d0, increase 3 window count on network sn1 machine bk"},
         {}},
    };
}

// Each case on a machine of its own, with adapter preemption in force
// (FULL) or not (NO_ADAPTER: a suspended step keeps its windows).
class AdapterWindowTransfersCases : public AdapterWindowTransfersTest,
                                    public ::testing::WithParamInterface<const char*> {};

// Walks the whole table but runs only the rows of its own support value, each on the next machine,
// so that window counts of one row cannot reach another.
TEST_P(AdapterWindowTransfersCases, ThePreemptorTakesOverTheWindowsOfTheStepsItPreempts) {
    begin(GetParam());
    int n = 0;
    for (const Case& c : cases()) {
        if (std::string(c.support) != GetParam()) continue;
        SCOPED_TRACE(c.name);
        newMachine(n++);
        cmStep* s = nullptr;
        std::vector<cmStep*> others;
        // record() would give an idle step the form for a start, so this row calls the resume form
        // itself. The row's dependences are not built; what counts is that no line about a step is
        // written.
        if (c.idle_resume_form) {
            s = windowStep("s", "hi", c.need, Step::STATE_IDLE);
            std::vector<cmStep*> none;
            JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
            sink.clear();
            collection->locksem();
            collection->recordPreemptedResumeByPreemption(s, none, false);
            collection->unlocksem();
            EXPECT_EQ(sink.text().find("Step "), std::string::npos) << sink.text();
        } else {
            record(c, s, others);
        }
        EXPECT_EQ(freeCounts(), c.free_deltas);
        // This holds even where the need was not met: with 4 of 8 windows supplied, the missing 4
        // must not stay behind as a pending count.
        for (CvAdapterManager* a : adapters) EXPECT_EQ(a->windowIds().updateWindowCount(), 0) << "every need ends at 0";
        EXPECT_EQ(adapters[0]->windowIds().getUsingPreemptedWindowCount(s->id()), c.used_on_sn0);
        EXPECT_EQ(s->using_preempted_window_resources, c.marked);
        std::vector<std::string> ids;
        for (int i = 0; i < s->preemptedStepIds().size(); ++i) ids.push_back(s->preemptedStepIds()[i].data());
        EXPECT_EQ(ids, c.preempted_ids);
        for (const std::string& line : c.lines) EXPECT_TRUE(logged(line)) << line << "\n" << sink.text();
        for (const std::string& line : c.absent) EXPECT_FALSE(logged(line)) << line << "\n" << sink.text();
        endCase();
    }
    // A support value that matches no row would otherwise pass without having run anything.
    EXPECT_GT(n, 0);
}

INSTANTIATE_TEST_SUITE_P(Support, AdapterWindowTransfersCases, ::testing::Values("FULL", "NO_ADAPTER"));

// A cancelled resume names the preemptor; the steps a terminated preemptor
// had preempted name the preemptor and the terminated step keeps nothing.
TEST_F(AdapterWindowTransfersTest, TheStepsTakenOverNameTheirNewPreemptor) {
    begin("FULL");
    newMachine(0);
    // Only the input fields matter here, as record() reads no expectations. The step needs 4
    // windows, while d0 brings 4 and the cancelled resume r0 brings 1.
    Case c{"", "FULL", Step::STATE_IDLE, true, false, {{5, 4}},
           {{false, {{5, 4}}, true, {"q1", "q2"}}}, {{"lov", {{5, 1}}}}, {}, 0, false, {}, {}, {}};
    cmStep* s = nullptr;
    std::vector<cmStep*> others;
    record(c, s, others);
    cmStep* t = others[0];
    cmStep* r = others[1];
    EXPECT_EQ(std::string(r->preemptingStepId().data()), "s");
    for (const char* id : {"q1", "q2"}) {
        string key(id);
        cmStep* q = daemon->global_steppath.find_r(&key);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(std::string(q->preemptingStepId().data()), "s") << id;
        // Gives back the reference that came with the look-up.
        q->rel_ref("test");
    }
    // The list has moved to s. Had it stayed here too, q1 and q2 would be claimed by two
    // preemptors.
    EXPECT_EQ(t->preemptedStepIds().size(), 0);
    EXPECT_FALSE(t->using_preempted_window_resources);
    EXPECT_FALSE(t->update_window_resources);
    std::vector<std::string> ids;
    for (int i = 0; i < s->preemptedStepIds().size(); ++i) ids.push_back(s->preemptedStepIds()[i].data());
    // Cancelled resumes are recorded ahead of what the direct dependences pass on, hence r0 before
    // q1 and q2.
    EXPECT_EQ(ids, (std::vector<std::string>{"r0", "q1", "q2"}));
}

// The hand-over of a start that waits for a vacated step on another
// machine, a step that had itself taken over the windows of a suspended
// one: the vacated step's windows go to its adapter's free count, the
// suspended step names the start as its preemptor, and the hand-over never takes a machine while it holds another (machines
// have no order among themselves) nor a step while it holds a machine (a
// step comes before its machines). The lock lines are read in order.
TEST_F(AdapterWindowTransfersTest, TheHandOverTakesWindowsOverWithNoMachineHeldAcrossAnother) {
    begin("FULL");
    newMachine(1);
    cmStep* t = windowStep("d0", "lov", {{5, 4}}, Step::STATE_VACATE_PENDING);
    t->using_preempted_window_resources = true;
    windowStep("q1", "lo", {}, Step::STATE_PREEMPTED);
    t->preemptedStepIdsForWrite().insert(string("q1"));
    // Kept aside because the next newMachine() empties the adapters vector. That call also moves
    // the steps made after it to machine 0, so s and d0 stand on different machines.
    CvAdapterManager* t_adapter = adapters[0];
    newMachine(0);
    cmStep* s = windowStep("s", "hi", {{5, 4}}, Step::STATE_IDLE);

    JobStartPreemptCollection* collection = JobStartPreemptCollection::theInstance();
    std::vector<cmStep*> direct{t}, indirect, resume;
    // Lock lines are wanted for the hand-over only, so the flag goes on just before it and off
    // again right after.
    printer.setFlags(printer.flags() | D_LOCKING);
    sink.clear();
    // Taken before the collection and released after it, so the step stays locked for the whole
    // hand-over.
    lockStepReadToPromote(&s->stepLock(), s->id().data(), "test", __LINE__);
    collection->locksem();
    EXPECT_EQ(collection->addStartingCMStep(s, direct, indirect, resume), 0) << "held for the vacated step";
    const starting_list_iterator at = collection->findStartingStep(s);
    ASSERT_NE(at, collection->startingStepsEnd());
    // The hand-over made this entry itself; it is noted here so that endCase() removes it.
    entries.push_back(*at);
    collection->unlocksem();
    unlockStep(&s->stepLock(), s->id().data(), "test", __LINE__);
    printer.setFlags(printer.flags() & ~static_cast<uint64_t>(D_LOCKING));
    // Copied now, so that output of the look-ups further down cannot mix with the lock lines.
    const std::string log = sink.text();

    // The log is replayed as a counter that goes from 0 to 1 when a machine is acquired and back
    // when it is released. An acquisition that finds it at 1 is a machine taken under another.
    int machines_held = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("Acquired lock for machine") != std::string::npos) {
            EXPECT_EQ(machines_held, 0) << "a machine taken under another: " << line << "\n" << log;
            ++machines_held;
        } else if (line.find("Released lock for machine") != std::string::npos) {
            --machines_held;
        } else if (line.find("Attempting to lock Step") != std::string::npos) {
            // The attempt is checked rather than the acquisition, since the attempt is where a
            // thread would wait with the machine still held.
            EXPECT_EQ(machines_held, 0) << "a step taken under a machine: " << line << "\n" << log;
        }
    }
    EXPECT_EQ(machines_held, 0);
    // Both steps use network 5 but on different machines, so d0's 4 windows raise the count on
    // machine 1 from 10 to 14 and none of them serve s.
    EXPECT_EQ(t_adapter->windowIds().getPreemptedStepFreeWindows(), 10 + 4) << "d0's windows, which s does not use";
    string key("q1");
    cmStep* q = daemon->global_steppath.find_r(&key);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(std::string(q->preemptingStepId().data()), "s");
    q->rel_ref("test");
    std::vector<std::string> ids;
    for (int i = 0; i < s->preemptedStepIds().size(); ++i) ids.push_back(s->preemptedStepIds()[i].data());
    // The vacated d0 is not listed itself, only the suspended step it passes on.
    EXPECT_EQ(ids, std::vector<std::string>{"q1"});
}

}  // namespace
