/*
 * Runs the scheduler's machine, resource, slot and resource-set checks against small hand-built
 * machines and compares the answers, the trace and the listed reasons with what is expected. One
 * base fixture builds machines, steps, top dogs and reservations and releases them again; each
 * suite derives from it and walks tables of cases that set up one situation each. Two suites
 * compare with text files under machine_fit, which they first write when CORV_WRITE_EXPECTED is
 * set; the other two compare with strings built in the code. Reading the pending reasons also
 * empties them, so a read before a check discards and a read after it collects. Virtual spaces
 * outlive a fixture, so the tests that change them set them back.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "FixtureReservations.h"
#include "RecordsFixture.h"
#include "RunPolicyText.h"
#include "machines/RejectedStepMach.h"
#include "machines/cmMachine.h"
#include "scheduling/FitReason.h"
#include "scheduling/SchedStructs.h"
#include "scheduling/Scheduler.h"
#include "scheduling/TopDog.h"
#include "util/VirtualSpaces.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/McmManager.h"
#include "job/AdapterReq.h"
#include "job/CvNetworkUsage.h"
#include "job/Node.h"
#include "job/Task.h"

namespace {

// Cuts the path the compiler recorded for this source at its last slash, so the expected files are
// looked for beside the source. With a relative path the tests depend on the directory they are
// run from.
std::string expectedDir() {
    std::string here = __FILE__;
    return here.substr(0, here.rfind('/')) + "/machine_fit/";
}

// A file that cannot be opened reads as an empty string, so a case without its expected file shows
// up as a failed comparison, not as an exception.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The trace with the source lines the exit lines carry blanked.
std::string transcript(const std::vector<std::string>& entries) {
    std::string out;
    for (const std::string& e : entries) out += e;
    // "Exiting(123)" becomes "Exiting(L)", so adding a line to the scheduler's source does not
    // change the expected files.
    out = std::regex_replace(out, std::regex("Exiting\\([0-9]+\\)"), "Exiting(L)");
    out = std::regex_replace(out, std::regex("[Ll]ine\\([0-9]+\\)"), "line(L)");
    // This number has no word before it to tell it by, so the pattern takes the literal
    // "(!adpOnly) " along. Blanking every number in parentheses would also hide figures the files
    // are meant to check.
    out = std::regex_replace(out, std::regex("\\(!adpOnly\\) \\([0-9]+\\)"), "(!adpOnly) (L)");
    return out;
}

// Fetches the reasons gathered since the last fetch and leaves none behind. Callers that ignore
// the result use it just to start from an empty list.
std::string reasons() {
    string out;
    SchedulingReasons::getReport(out);
    return out.data();
}

// A module manager that places what it is told: `placed` tasks with one
// CPU usage each, answering 0 when at least one is placed.
class FixedMcmManager : public McmManager {
public:
    explicit FixedMcmManager(int placed) : placed(placed) {}
    int check_usage(const McmReq&, int, int max_ins, std::vector<RSetUsage*>& usages, const CvMcm*,
                    CvAdapter::_can_service_when, const CpuManager*, int& ins_met, int& pref_level) const override {
        // Never more than the caller asked for: with placed 2 and max_ins 1, one instance is met
        // and one usage is added.
        ins_met = std::min(placed, max_ins);
        // The usages are allocated here and not kept, so they belong to whoever holds the vector.
        for (int i = 0; i < ins_met; ++i) usages.push_back(new RSetUsage(new CpuUsage(BitArray(1, 1))));
        pref_level = ins_met > 0 ? 0 : 1;
        // The condition groups as (ins_met > 0 || placed == 0). A manager told to place none thus
        // answers 0 with ins_met 0, while one with tasks to place and a max_ins of 0 answers -1.
        return ins_met > 0 || placed == 0 ? 0 : -1;
    }
    int placed;
};

// Only small has a START_CLASS, so a top dog of class small can hold other steps back and one of
// class batch cannot. The cluster has four licences; scratch has no cluster amount, and the cases
// that need it add it to the machine.
constexpr const char* kClasses =
    "class batch {\n}\nclass small {\n START_CLASS = allclasses:2 small:1\n}\n"
    "FLOATING_RESOURCES = licence(4)\nSCHEDULE_BY_RESOURCES = licence scratch\n";
// With this line free real memory counts towards a step's image as well as swap. Cases without it
// get the default rule, which looks at swap alone.
constexpr const char* kFullImageRules = "VM_IMAGE_ALGORITHM = free_paging_space_plus_free_real_memory\n";

// Small machines and steps for the machine checks. A machine runs batch
// (and small) with four starters; a step has one node of one task.
class MachineFitTest : public RecordsFixture {
public:
    // Call it after SetUp and before machine() and step(), which look up classes and policies in
    // the configuration loaded here. `extra` is appended to the common class and resource lines.
    void start(const std::string& extra) {
        startWith(std::string(kClasses) + extra);
        // These flags decide which trace lines reach the sink, so a change here changes the
        // transcripts in the expected files.
        printer.setFlags(D_ALWAYS | D_SCHED | D_CM | D_FUNC_EXIT | D_RESERVATION | 0x400000000ULL);
        // Drops whatever loading the configuration may have listed, so that the first report read
        // by a test holds its own reasons only.
        reasons();
    }
    // The order matters. Machines and reject lists hold plain pointers to objects the fixture
    // owns, so those lists are emptied before the objects are released, and the base class goes
    // last. The table loops also call this by hand, followed by SetUp, hence the clearing of the
    // containers.
    void TearDown() override {
        for (cmMachine* m : machines) {
            m->top_dogs.clear();
            // One release for each entry of `machines`. A test that lists a machine twice has to
            // take a second reference for it.
            m->rel_ref(nullptr);
        }
        machines.clear();
        top_dogs.clear();
        for (cmStep* s : steps)
            while (s->rejectList.delete_first()) {}
        for (RejectedStepMach* r : rejects) r->rel_ref("test");
        rejects.clear();
        release_fixture_reservations(reservations, bound);
        bound.clear();
        RecordsFixture::TearDown();
    }

    // The default policy gives four starters and four slots each for batch and small, which is
    // where the 4 in many expected slot counts comes from. An empty start_expr leaves START out of
    // the case; "(1 == 0)" makes it false.
    cmMachine* machine(const char* name, const char* policy = "S:4:0 C:batch:4:0:0 C:small:4:0:0",
                       const char* start_expr = "") {
        auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
        EXPECT_TRUE(m->set_run_policy(runPolicy(policy, start_expr)));
        m->set_initiators();
        // Swap of 4096 holds the image of 1024 that step() asks for, so an untouched machine takes
        // an untouched step. The disk of 1000 is what cases needing 2000 run short of.
        m->set_swap_space(4096);
        m->set_free_real_memory(4);
        m->set_disk(1000);
        // Kept in order of creation: a case that does not ask for all machines is run on the first
        // one made.
        machines.push_back(m);
        return m;
    }
    // Builds the smallest step the checks can work on: one node holding one Task object, whose
    // count is `tasks`. The class is looked up by name, so it has to be one that kClasses defines.
    cmStep* step(const char* id, const char* cls_name = "batch", int tasks = 1) {
        cmStep* s = newStep(id);
        s->class_rec = daemon->classpath.do_get(const_cast<char*>(cls_name));
        auto* node = new Node;
        node->instances(1, 1);
        auto* task = new Task;
        task->numTasks(tasks);
        node->addTask(task);
        s->addNode(node);
        s->stepVars().imageSize = 1024;
        return s;
    }
    // The name decides how a machine without adapters answers: check_machine gives 1 for
    // "tro_single", leaving only the adapters to refuse, and -1 for "sn_all".
    void networkStatement(cmStep* s, const char* name) {
        AdapterReq req;
        req.name = name;
        req.comm = "MPI";
        s->addAdapterReq(req);
    }
    // A usage of a switch network no adapter of the machines is on.
    void unservedUsage(cmStep* s) {
        auto* net = new CvNetworkUsage;
        net->get_ref(nullptr);
        net->setNetworkType(ETHERNET_NETWORK);
        // The cases that use this give their machine no adapters at all, so no network id would be
        // served.
        net->setNetworkId(77);
        net->setSubsystem(CvNetworkUsage::IP);
        s->runningForWrite().network_usages.push_back(net);  // the step's reference
    }
    // The fixture owns the top dog and the machine gets a plain pointer. `space` is the virtual
    // space it is to start in, `instances` the number of its tasks on this machine, and the
    // owner's class supplies the START_CLASS limits that are weighed.
    TopDog* topDog(cmMachine* m, cmStep* owner, int space, int instances) {
        top_dogs.push_back(std::make_unique<TopDog>(owner));
        TopDog* td = top_dogs.back().get();
        td->virtual_space = space;
        td->instances.setReal(instances);
        m->top_dogs.push_back(td);
        return td;
    }
    // Makes the machine answer affinity requests through a FixedMcmManager, so the outcome follows
    // from `placed` and not from a module layout. It has four CPUs whatever `placed` is.
    static void modules(cmMachine* m, int placed) {
        m->resources().rset_support_type = RSET_MCM_AFFINITY;
        m->resources().setMcmManager(new FixedMcmManager(placed));
        m->getCpuManager()->setCpus(BitArray(4, 1));
    }

    // The step bound to a reservation begun a minute ago holding `licences`
    // of the floating licence; each task of the step asks for `per_task`.
    cmReservation* boundToReservation(cmStep* s, unsigned long licences, unsigned long per_task) {
        cmReservation* r = bind_to_licence_reservation(reservations, bound, s, licences);
        // With 2 licences held, a per_task of 1 leaves room for 2 tasks and a per_task of 3 for
        // none.
        s->firstNode()->getFirstTask()->addResourceReq("licence", per_task);
        return r;
    }
    // Every licence of the cluster in use.
    static void clusterLicencesInUse() { CvConfig::this_cluster->getResource("licence", 0)->amount().setReal(4); }

    // The reference taken here is the fixture's own. The step's list gets the same pointer, which
    // is why TearDown empties that list before it gives the reference back.
    void reject(cmStep* s, cmMachine* m) {
        auto* r = new RejectedStepMach(s, m);
        r->get_ref("test");
        rejects.push_back(r);
        s->rejectList.insert_last(r);
    }
    Scheduler& scheduler() { return *daemon->the_scheduler; }
    CaptureSink& log() { return sink; }

    std::vector<cmMachine*> machines;
    // Owners of the objects that the machines' own top_dogs lists point to.
    std::vector<std::unique_ptr<TopDog>> top_dogs;
    std::vector<RejectedStepMach*> rejects;
    std::vector<cmReservation*> reservations;
    std::vector<cmStep*> bound;
};

// What a case checks: the step on its first machine, unless `all` asks
// for every machine in turn.
struct FitCase {
    // Also names the expected file, <name>.txt, so renaming a case means renaming its file.
    const char* name;
    const char* extra_config;
    // Runs after start() on a fresh fixture. It has to make at least one machine and returns the
    // step to check.
    std::function<cmStep*(MachineFitTest&)> build;
    // Answers of check_machine, check_resources and get_free_machine_slots, then the slot count.
    // With `all` set they are those of the last machine. The count is compared only when
    // slots_result is 0 or 1; in other rows it is not looked at.
    int machine_result, resources_result, slots_result, slots;
    bool all = false;
    // The second pass of a caller whose first pass answered 1.
    bool adapters_only = false;
};

class MachineFitTable : public MachineFitTest {};

// In these rows a machine that check_machine refuses with -1 gets -2 from the other two checks,
// while -1 from those two means that the machine itself would do but something on it is short or
// held back.
std::vector<FitCase> fitCases() {
    using T = MachineFitTest;
    return {
        {"no_adapter_requirement", "",
         [](T& t) {
             t.machine("m0");
             return t.step("s1");
         },
         0, 0, 0, 4},
        // The machine goes on to be tested: only its adapters refuse it.
        {"missing_tro_single_adapter", "",
         [](T& t) {
             t.machine("m0");
             cmStep* s = t.step("s1");
             t.networkStatement(s, "tro_single");
             return s;
         },
         1, 1, 1, 4},
        {"missing_other_adapter", "",
         [](T& t) {
             t.machine("m0");
             cmStep* s = t.step("s1");
             // Unlike tro_single this name is refused outright, so the later checks do not get as
             // far as counting slots.
             t.networkStatement(s, "sn_all");
             return s;
         },
         -1, -2, -2, 0},
        {"switch_adapter_not_ready", "",
         [](T& t) {
             cmMachine* m = t.machine("m0");
             string why;
             // The machine does have an adapter of the name asked for, yet the answer is the same
             // as for a missing one.
             EXPECT_TRUE(m->resources().decodeAdapters("S:sn0:switch:sn0:12:0:16", why)) << why.data();
             cmStep* s = t.step("s1");
             t.networkStatement(s, "sn0");
             return s;
         },
         -1, -2, -2, 0},
        {"adapters_only_pass_looks_at_nothing_else", "",
         [](T& t) {
             // START is false, which a full pass answers with -1. The adapters-only pass answers 1
             // with all 4 slots, which shows that it does not evaluate START again.
             t.machine("m0", "S:4:0 C:batch:4:0:0", "(1 == 0)");
             cmStep* s = t.step("s1");
             t.networkStatement(s, "tro_single");
             return s;
         },
         1, 1, 1, 4, false, true},
        {"machine_used_exclusively", "",
         [](T& t) {
             t.machine("m0")->exclusive_use.setReal(1);
             return t.step("s1");
         },
         -1, -2, -2, 0},
        {"not_shared_step_on_a_machine_running_steps", "",
         [](T& t) {
             t.machine("m0")->steps_running.setReal(1);
             cmStep* s = t.step("s1");
             // It takes both settings: a step that may share is accepted by a machine with running
             // steps.
             s->nodeUsage(Step::NOT_SHARED);
             return s;
         },
         -1, -2, -2, 0},
        // Each machine's refusal names that machine, in every check and
        // in the one pass's reasons, and a machine refused again in an
        // attempt is listed once.
        {"machines_used_exclusively_each_by_its_name", "",
         [](T& t) {
             for (const char* name : {"m0", "m1", "m2"}) t.machine(name)->exclusive_use.setReal(1);
             // Lists m0 a second time, so the pass over all machines visits m0, m1, m2 and m0
             // again and can show that its reason appears once.
             t.machines.push_back(t.machines.front());
             // Balances the second entry, since TearDown gives back one reference per entry.
             t.machines.front()->get_ref(nullptr);
             return t.step("s1");
         },
         -1, -2, -2, 0, true},
        {"machine_in_exclusive_mode_running_steps", "",
         [](T& t) {
             for (const char* name : {"m0", "m1"}) {
                 cmMachine* m = t.machine(name);
                 // Here the machine's mode refuses company, not the step: the step is left at its
                 // default node usage.
                 m->getRunPolicy()->machine_mode = "exclusive";
                 m->steps_running.setReal(1);
             }
             return t.step("s1");
         },
         -1, -2, -2, 0, true},
        {"not_shared_step_on_machines_running_steps", "",
         [](T& t) {
             for (const char* name : {"m0", "m1"}) t.machine(name)->steps_running.setReal(1);
             cmStep* s = t.step("s1");
             s->nodeUsage(Step::NOT_SHARED);
             return s;
         },
         -1, -2, -2, 0, true},
        {"enforcing_machine_at_its_step_limit", "FESK = true\n",
         [](T& t) {
             // With 80 starters and 80 batch slots, the 64 steps set below leave room in both, so
             // neither of those is what refuses the step.
             cmMachine* m = t.machine("m0", "S:80:0 C:batch:80:0:0");
             m->resources().enforce_resources = true;
             m->steps_running.setReal(64);
             return t.step("s1");
         },
         -1, -2, -2, 0},
        {"refused_machine_reports_default_image_rules", "",
         [](T& t) {
             cmMachine* m = t.machine("m0");
             m->setFlag(cmMachine::SERVERPATH_CHANGE_PENDING, true);
             cmStep* s = t.step("s1");
             s->stepVars().largePage = CV_LARGE_PAGE_MANDATORY;
             return s;
         },
         -1, -2, -2, 0},
        {"negative_swap_and_memory_count_as_zero", kFullImageRules,
         [](T& t) {
             cmMachine* m = t.machine("m0");
             // Both figures are below zero and count as zero, which leaves nothing for an image of
             // 1024.
             m->set_swap_space(-500);
             m->set_free_real_memory(-2);
             return t.step("s1");
         },
         -1, -2, -2, 0},
        {"free_memory_covers_the_image", kFullImageRules,
         [](T& t) {
             cmMachine* m = t.machine("m0");
             // The -500 counts as zero and is not subtracted, so the single unit of real memory
             // set below has to hold the image of 1024 by itself, and it does.
             m->set_swap_space(-500);
             m->set_free_real_memory(1);
             return t.step("s1");
         },
         0, 0, 0, 4},
        {"mandatory_large_pages_too_few", kFullImageRules,
         [](T& t) {
             t.machine("m0");
             cmStep* s = t.step("s1");
             // Swap and memory would hold the image in ordinary pages. The machine is given no
             // large pages, and a mandatory request does not fall back.
             s->stepVars().largePage = CV_LARGE_PAGE_MANDATORY;
             return s;
         },
         -1, -2, -2, 0},
        {"default_swap_rule_compares_the_reported_value", "",
         [](T& t) {
             cmMachine* m = t.machine("m0");
             m->set_swap_space(-500);
             // Plenty of real memory does not help under the default rule, whereas one unit was
             // enough under the full image rules.
             m->set_free_real_memory(100);
             return t.step("s1");
         },
         -1, -2, -2, 0},
        {"start_cannot_be_evaluated", "",
         [](T& t) {
             // An expression naming an unknown attribute has no value, and the machine is refused
             // just as if START were false.
             t.machine("m0", "S:4:0 C:batch:4:0:0", "(NoSuchAttribute > 2)");
             return t.step("s1");
         },
         -1, -2, -2, 0},
        {"start_is_false", "",
         [](T& t) {
             t.machine("m0", "S:4:0 C:batch:4:0:0", "(1 == 0)");
             return t.step("s1");
         },
         -1, -2, -2, 0},
        {"class_without_start_class_never_refuses", "",
         [](T& t) {
             cmMachine* m = t.machine("m0");
             // Three running tasks leave one of the four starters. The top dog wants one as well,
             // but its class has no limits to protect, so the step still gets that slot.
             m->tasks_running.setReal(3);
             t.topDog(m, t.step("td", "batch"), 0, 1);
             return t.step("s1", "batch");
         },
         0, 0, 0, 1},
        {"top_dog_start_class_delays_the_step", "",
         [](T& t) {
             cmMachine* m = t.machine("m0");
             // One task running and the one this step would add make 2, the allclasses figure of
             // the top dog's class small, so check_resources holds the step back. The slot count
             // ignores the top dog: 4 - 1 = 3.
             m->tasks_running.setReal(1);
             t.topDog(m, t.step("td", "small"), 0, 1);
             return t.step("s1", "batch");
         },
         0, -1, 0, 3},
        {"top_dog_per_class_limit", "",
         [](T& t) {
             cmMachine* m = t.machine("m0");
             // Nothing runs yet, but the step is of class small too, and its task alone brings
             // that class to the 1 of small:1.
             t.topDog(m, t.step("td", "small"), 0, 1);
             return t.step("s1", "small");
         },
         0, -1, 0, 4},
        {"top_dogs_before_the_space_or_without_instances", "",
         [](T& t) {
             virtual_spaces().setNumberVirtualSpaces(2);
             virtual_spaces().setCurrentVirtualSpace(1);
             virtual_spaces().setLastInterferingVirtualSpace(1);
             cmMachine* m = t.machine("m0");
             // Three tasks are already past allclasses:2, so either top dog would hold the step
             // back if it counted. The first belongs to space 0, before the current space 1, and
             // the second has no instances there.
             m->tasks_running.setReal(3);
             t.topDog(m, t.step("td0", "small"), 0, 1);
             t.topDog(m, t.step("td1", "small"), 1, 0);
             return t.step("s1", "batch");
         },
         0, 0, 0, 1},
        // The per-class limit of a top dog in the space, held on the machine
        // after one before it: the class's pass weighs it as the allclasses
        // pass found it, past the one before the space.
        {"top_dog_per_class_limit_after_one_before_the_space", "",
         [](T& t) {
             virtual_spaces().setNumberVirtualSpaces(2);
             virtual_spaces().setCurrentVirtualSpace(1);
             virtual_spaces().setLastInterferingVirtualSpace(1);
             cmMachine* m = t.machine("m0");
             t.topDog(m, t.step("td0", "small"), 0, 1);
             t.topDog(m, t.step("td1", "small"), 1, 1);
             return t.step("s1", "small");
         },
         0, -1, 0, 4},
        // The top dog's limit weighs the tasks over its space to the last
        // interfering one, not those of the current space alone.
        {"top_dog_weighs_the_tasks_to_the_last_interfering_space", "",
         [](T& t) {
             virtual_spaces().setNumberVirtualSpaces(3);
             virtual_spaces().setCurrentVirtualSpace(1);
             virtual_spaces().setLastInterferingVirtualSpace(2);
             cmMachine* m = t.machine("m0");
             // Adds one task in space 2 only. Space 1 alone would show none running; the window
             // from 1 to 2 shows one, which with the step's own task makes the 2 of allclasses:2.
             m->tasks_running.increaseVirtual(1, 2, 2);
             t.topDog(m, t.step("td", "small"), 1, 1);
             return t.step("s1", "batch");
         },
         0, -1, 0, 3},
        {"preference_only_affinity_not_met", "",
         [](T& t) {
             // The modules place nothing. A mere preference still gives the answer 0, though with
             // 0 slots, while the next case asks for the same as a requirement and gets -1.
             T::modules(t.machine("m0"), 0);
             cmStep* s = t.step("s1");
             s->rsetReqForWrite().rsetType = RSET_MCM_AFFINITY;
             s->rsetReqForWrite().mcmReq.memAffinity = MCM_MEM_PREF;
             return s;
         },
         0, 0, 0, 0},
        {"required_affinity_not_met", "",
         [](T& t) {
             T::modules(t.machine("m0"), 0);
             cmStep* s = t.step("s1");
             s->rsetReqForWrite().rsetType = RSET_MCM_AFFINITY;
             s->rsetReqForWrite().mcmReq.memAffinity = MCM_MEM_REQ;
             return s;
         },
         0, -1, 0, 0},
        {"adapters_fail_and_consumables_short", "",
         [](T& t) {
             cmMachine* m = t.machine("m0");
             // Amount 5 against 8 per task: the shortage gives -1 and outweighs the adapter
             // failure, which alone would give 1.
             m->resources().resourceList().addResource("scratch", 5);
             cmStep* s = t.step("s1");
             s->firstNode()->getFirstTask()->addResourceReq("scratch", 8);
             t.unservedUsage(s);
             return s;
         },
         0, -1, -1, 0},
        {"adapters_fail_with_consumables_to_spare", "",
         [](T& t) {
             cmMachine* m = t.machine("m0");
             // Amount 20 at 8 per task makes room for 2 tasks. As only the adapters stand in the
             // way, the answer is 1 and the count of 2 is still reported.
             m->resources().resourceList().addResource("scratch", 20);
             cmStep* s = t.step("s1");
             s->firstNode()->getFirstTask()->addResourceReq("scratch", 8);
             t.unservedUsage(s);
             return s;
         },
         0, 1, 1, 2},
        {"data_staging_step_beyond_its_starters", "",
         [](T& t) {
             cmMachine* m = t.machine("m0");
             // The one starter for data staging is taken by the task set below. The four ordinary
             // starters are free and do not stand in for it, though they are what the slot count
             // shows.
             m->dstg_max_starters = 1;
             m->dstg_tasks_running.setReal(1);
             cmStep* s = t.step("s1");
             s->class_rec->data_stage = true;
             s->stepVars().setFlag(STEPVARS_FLAG_STAGE_IN_STEP, true);
             return s;
         },
         0, -1, 0, 4},
        {"busy_class_and_starters", "",
         [](T& t) {
             cmMachine* m = t.machine("m0", "S:4:0 C:batch:2:0:0");
             // Fills both batch slots while two of the four starters stay free, so the class is
             // what refuses the step.
             m->runclasstree.at("batch")->_count.setReal(2);
             m->tasks_running.setReal(2);
             return t.step("s1");
         },
         0, -1, -1, 2},
        {"class_the_machine_does_not_run", "",
         [](T& t) {
             t.machine("m0", "S:4:0 C:batch:2:0:0");
             return t.step("s1", "small");
         },
         0, -1, -1, 4},
        {"reservation_holds_the_licences_the_cluster_lacks", "",
         [](T& t) {
             t.machine("m0");
             cmStep* s = t.step("s1");
             t.boundToReservation(s, 2, 1);
             // All four cluster licences are taken, yet the step gets 2 slots, because it draws on
             // the 2 its reservation holds.
             T::clusterLicencesInUse();
             return s;
         },
         0, 0, 0, 2},
        {"reservation_holds_too_few_licences", "",
         [](T& t) {
             t.machine("m0");
             cmStep* s = t.step("s1");
             // Each task wants 3 and the reservation holds 2. The cluster's four licences are free
             // and would cover it, but a bound step does not reach for them.
             t.boundToReservation(s, 2, 3);
             return s;
         },
         0, -1, -1, 0},
        {"soft_binding_before_the_reservation_is_in_use_draws_on_the_cluster", "",
         [](T& t) {
             t.machine("m0");
             cmStep* s = t.step("s1");
             t.boundToReservation(s, 2, 1);
             // The same reservation would have served a firmly bound step, as two cases above.
             // With soft binding and the reservation not yet in use the cluster's licences count,
             // and those are all taken.
             s->setReservationBindingMethod(RESERVATION_BIND_SOFT);
             T::clusterLicencesInUse();
             return s;
         },
         0, -1, -1, 0},
        {"disk_and_reject_list", "",
         [](T& t) {
             cmMachine* m0 = t.machine("m0");
             cmMachine* m1 = t.machine("m1");
             cmStep* s = t.step("s1");
             s->disk_needed = 2000;
             // Gives m1 disk enough for the 2000 needed, so m1 is refused for being on the step's
             // reject list and m0 for its disk of 1000.
             m1->set_disk(5000);
             t.reject(s, m1);
             (void)m0;
             return s;
         },
         -1, -2, -2, 0, true},
        {"one_reason_for_many_machines", "",
         [](T& t) {
             // Three machines fail for the same cause, which shows how the report words one reason
             // shared by several machines.
             for (const char* name : {"m0", "m1", "m2"}) t.machine(name);
             cmStep* s = t.step("s1");
             s->disk_needed = 2000;
             return s;
         },
         -1, -2, -2, 0, true},
    };
}

// Sends one machine through the three checks and returns the text to compare. The log is cleared
// before each check and the reasons are read after it, so each section holds what that check alone
// produced. The last two checks share one allocation. The answers go out through the reference
// parameters.
std::string run(MachineFitTest& t, cmStep* s, cmMachine* m, bool adp_only, int& mr, int& rr, int& sr, int& slots) {
    std::string got = std::string("== machine ") + m->name.data() + "\n";
    Machine_Allocation alloc;
    alloc.cm_machine = m;
    t.log().clear();
    mr = t.scheduler().check_machine(s, m, adp_only);
    got += "-- check_machine = " + std::to_string(mr) + "\n" + transcript(t.log().lines());
    got += "-- reasons\n" + reasons();
    t.log().clear();
    rr = t.scheduler().check_resources(s->firstNode(), &alloc, adp_only);
    got += "-- check_resources = " + std::to_string(rr) + "\n" + transcript(t.log().lines());
    got += "-- reasons\n" + reasons();
    t.log().clear();
    // A value no check would count, so the text shows whether the check set the slots or left them
    // alone.
    slots = -99;
    sr = t.scheduler().get_free_machine_slots(s, s->firstNode(), &alloc, slots, adp_only);
    got += "-- get_free_machine_slots = " + std::to_string(sr) + " slots " + std::to_string(slots) + "\n" +
           transcript(t.log().lines());
    got += "-- reasons\n" + reasons();
    return got;
}

// Each case through the three checks on its machines: the answers, the
// trace each writes and the reasons each adds, against the case's file.
TEST_F(MachineFitTable, EachCaseAnswersTracesAndExplainsAsItsExpectedFileShows) {
    // Any value of the variable switches writing on, even an empty one.
    const bool write = std::getenv("CORV_WRITE_EXPECTED") != nullptr;
    for (const FitCase& c : fitCases()) {
        SCOPED_TRACE(c.name);
        // The framework sets the fixture up once per test, not once per case. Doing it by hand
        // gives each case new machines, steps and configuration.
        TearDown();
        SetUp();
        start(c.extra_config);
        cmStep* s = c.build(*this);
        std::string got;
        const size_t n = c.all ? machines.size() : 1;
        int mr = 0, rr = 0, sr = 0, slots = 0;
        // The text grows with each machine while the four results are overwritten, so the
        // comparisons below see those of the last one.
        for (size_t i = 0; i < n; ++i) got += run(*this, s, machines[i], c.adapters_only, mr, rr, sr, slots);
        if (c.all) {
            // Every machine's reasons together, as a query of the step reads them.
            sink.clear();
            // Full passes, without reading the reasons in between, so that one report covers all
            // the machines. The trace of these passes is not added to the text.
            for (cmMachine* m : machines) scheduler().check_machine(s, m, false);
            got += "== reasons of all machines in one pass\n" + reasons();
        }
        EXPECT_EQ(mr, c.machine_result);
        EXPECT_EQ(rr, c.resources_result);
        EXPECT_EQ(sr, c.slots_result);
        if (sr == 0 || sr == 1) {
            EXPECT_EQ(slots, c.slots);
        }
        const std::string path = expectedDir() + c.name + ".txt";
        // The temporary stream is closed at the end of this statement, before the file is read
        // back on the next line. In this mode the comparison therefore passes once the file can be
        // written.
        if (write) std::ofstream(path) << got;
        EXPECT_EQ(got, readFile(path)) << path;
        // The shown TearDown does not touch the virtual spaces, so a case that widened the window
        // would otherwise pass it on to the next.
        virtual_spaces().initialize();
        virtual_spaces().setCurrentVirtualSpace(0);
        virtual_spaces().setLastInterferingVirtualSpace(0);
    }
}

}  // namespace

namespace {

// One node of `tasks` tasks through the resource-set check of a machine,
// at `timing`.
struct RSetCase {
    const char* name;
    // `support` is what the machine offers and `request` what the step asks for.
    RSetSupportType support, request;
    int cpus;  // the machine's CPUs; with module affinity, what its modules place
    int tasks;
    int smt = SMT_AS_IS;
    bool blocking = false;
    CvAdapter::_can_service_when timing = CvAdapter::NOW;
    int result = 0;
    // 0x7fffffff, the largest int, stands in the rows where the check puts no bound on the
    // instances.
    int instances = 0;
    size_t usages_kept = 0;
};

class ResourceSetCheck : public MachineFitTest {};

// The request types a machine serves, and what the check keeps of the CPU
// usages found: only a check for now hands them to the allocation.
TEST_F(ResourceSetCheck, EachRequestTypeAnswersAndKeepsTheUsagesItsExpectedFileShows) {
    const bool write = std::getenv("CORV_WRITE_EXPECTED") != nullptr;
    // Each task needs one CPU: 4 CPUs take both of 2 tasks, and 1 CPU for 2 tasks answers -1. With
    // unlimited blocking a part is enough, so 3 tasks on 2 CPUs answer 0 with 2 instances. With
    // SMT_ON one CPU for 2 tasks passes, as nothing is counted.
    const RSetCase cases[] = {
        {"rset_mcm_affinity", RSET_MCM_AFFINITY, RSET_MCM_AFFINITY, 2, 2, SMT_AS_IS, false, CvAdapter::NOW, 0, 2, 2},
        {"rset_mcm_affinity_ideal", RSET_MCM_AFFINITY, RSET_MCM_AFFINITY, 2, 2, SMT_AS_IS, false, CvAdapter::IDEAL, 0,
         2, 0},
        {"rset_consumable_cpus", RSET_CONS_CPUS, RSET_CONS_CPUS, 4, 2, SMT_AS_IS, false, CvAdapter::NOW, 0, 2, 2},
        {"rset_consumable_cpus_short", RSET_CONS_CPUS, RSET_CONS_CPUS, 1, 2, SMT_AS_IS, false, CvAdapter::NOW, -1, 0,
         0},
        {"rset_consumable_cpus_blocking", RSET_CONS_CPUS, RSET_CONS_CPUS, 2, 3, SMT_AS_IS, true, CvAdapter::NOW, 0, 2,
         2},
        {"rset_user_defined", RSET_USER_DEFINED, RSET_USER_DEFINED, 4, 2, SMT_AS_IS, false, CvAdapter::NOW, 0,
         0x7fffffff, 0},
        {"rset_none", RSET_NONE, RSET_NONE, 4, 2, SMT_AS_IS, false, CvAdapter::NOW, 0, 2, 2},
        {"rset_smt_on_is_not_checked", RSET_CONS_CPUS, RSET_CONS_CPUS, 1, 2, SMT_ON, false, CvAdapter::NOW, 0,
         0x7fffffff, 0},
    };
    for (const RSetCase& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        start("");
        cmMachine* m = machine("m0");
        // For module affinity the `cpus` of the row is what the manager places, and modules() sets
        // the CPUs itself. For the other types it is the real number of CPUs.
        if (c.support == RSET_MCM_AFFINITY) {
            modules(m, c.cpus);
        } else {
            m->resources().rset_support_type = c.support;
            m->getCpuManager()->setCpus(BitArray(c.cpus, 1));
        }
        cmStep* s = step("s1", "batch", c.tasks);
        s->rsetReqForWrite().rsetType = c.request;
        s->rsetReqForWrite().cpusPerTask = 1;
        s->stepVars().smtRequired = c.smt;
        if (c.blocking) {
            s->stepVars().blockingKind = StepVars::BLOCKING_UNLIMITED;
        }
        Machine_Allocation alloc;
        alloc.cm_machine = m;
        sink.clear();
        // Shows in the text and fails the comparison if the check leaves the count unset.
        int instances = -99;
        const int result = scheduler().check_rset_usage(s->firstNode(), &alloc, c.timing, instances);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(instances, c.instances);
        EXPECT_EQ(alloc.cpuUsages().size(), c.usages_kept);
        // The count in the allocation is compared only when usages were handed over, since the
        // other rows make no statement about it.
        if (c.usages_kept) {
            EXPECT_EQ(alloc._init_cnt, c.instances);
        }
        const std::string got = "-- check_rset_usage = " + std::to_string(result) + " instances " +
                                std::to_string(instances) + " usages kept " + std::to_string(alloc.cpuUsages().size()) +
                                "\n" + transcript(sink.lines());
        const std::string path = expectedDir() + c.name + ".txt";
        if (write) std::ofstream(path) << got;
        EXPECT_EQ(got, readFile(path)) << path;
    }
}

}  // namespace

namespace {

// A machine refused for its starters lists its text in every report it is
// refused for, untraced: once per report however often it is checked, and
// always with the figures of that check. m0 and m1 have one starter each,
// both in use.
class StartersTextReports : public MachineFitTest {
public:
    // Starts the daemon itself, so the tests of this suite have their machines and step ready and
    // do not call start() again.
    void SetUp() override {
        MachineFitTest::SetUp();
        start("");
        // Has to follow start(), which switches the detailed trace on. With it off, the tests show
        // that the reasons are listed even when nothing is traced.
        printer.setFlags(D_ALWAYS);
        for (const char* name : {"m0", "m1"}) machine(name, "S:1:0 C:batch:1:0:0")->tasks_running.increaseReal(1, 0);
        s = step("s.1.0");
    }
    // Uses a new allocation each time, so nothing carries over from one check to the next but the
    // machine's state and the reasons listed so far.
    void check(cmMachine* m) {
        Machine_Allocation alloc;
        alloc.cm_machine = m;
        EXPECT_EQ(scheduler().check_resources(s->firstNode(), &alloc, false), -1) << m->name.data();
    }
    // The reserved figure includes the task already running: it is 1 after SetUp and 2 once
    // another task is added in virtual space 0.
    static std::string busy(const char* name, int reserved) {
        return std::string("Machine ") + name + " cannot be used: MAX_STARTERS = 1, 1 is in use, " +
               std::to_string(reserved) + " is reserved, 1 is needed\n";
    }
    cmStep* s = nullptr;
};

TEST_F(StartersTextReports, EachReportListsTheTextOfItsOwnChecksOnce) {
    using T = StartersTextReports;
    struct Case {
        const char* name;
        // Each report's checks, one function a report.
        std::vector<std::function<void(T&)>> reports;
        // One string per report, in the same order as `reports`.
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"the same machine in two reports",
         {[](T& t) { t.check(t.machines[0]); }, [](T& t) { t.check(t.machines[0]); }},
         {busy("m0", 1), busy("m0", 1)}},
        {"checked twice in one report",
         {[](T& t) {
             t.check(t.machines[0]);
             t.check(t.machines[0]);
         }},
         {busy("m0", 1)}},
        {"its reservation grown between the reports",
         {[](T& t) { t.check(t.machines[0]); },
          [](T& t) {
              // The added task stays for the rest of the case, so the third report shows 2 again
              // without another change. A text remembered from the first check would show 1.
              t.machines[0]->tasks_running.increaseVirtual(1, 0, 0);
              t.check(t.machines[0]);
          },
          [](T& t) { t.check(t.machines[0]); }},
         {busy("m0", 1), busy("m0", 2), busy("m0", 2)}},
        {"two machines alternating",
         {[](T& t) {
              t.check(t.machines[0]);
              t.check(t.machines[1]);
          },
          [](T& t) {
              // m1, m0 and m1 again: the texts come in the order of each machine's first check in
              // the report, and the repeat adds nothing.
              t.check(t.machines[1]);
              t.check(t.machines[0]);
              t.check(t.machines[1]);
          }},
         {busy("m0", 1) + busy("m1", 1), busy("m1", 1) + busy("m0", 1)}},
        {"the text given by another check first",
         {[](T& t) { t.check(t.machines[0]); },
          [](T& t) {
              // Puts the very same text into the report beforehand. The check then finds it there
              // and the report still holds it once.
              SchedulingReasons::addReason(busy("m0", 1).c_str());
              t.check(t.machines[0]);
          }},
         {busy("m0", 1), busy("m0", 1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        // Virtual, so this runs the suite's own SetUp with its two busy machines.
        SetUp();
        std::vector<std::string> got;
        for (const auto& report : c.reports) {
            report(*this);
            // Reading the reasons ends one report and begins the next.
            got.push_back(reasons());
        }
        EXPECT_EQ(got, c.expected);
    }
}

}  // namespace

namespace {

// The walk's own ask of the taken-machine refusal and the machine check
// after it. m0 is the machine the case sets up, m1 one exclusively used.
class TakenMachineAsk : public MachineFitTest {
public:
    // Leaves m0 free for the cases to change and m1 taken, and makes two steps so that a check can
    // be asked for a step other than the one named.
    void SetUp() override {
        MachineFitTest::SetUp();
        start("");
        m0 = machine("m0");
        m1 = machine("m1");
        m1->exclusive_use.setReal(1);
        s = step("s1");
        other = step("s2");
    }
    // check_machine's answer and what it lists, with the reasons cleared
    // before it.
    int check(cmStep* st, cmMachine* m, std::string& listed) {
        reasons();
        const int result = scheduler().check_machine(st, m, false);
        listed = reasons();
        return result;
    }
    cmMachine* m0 = nullptr;
    cmMachine* m1 = nullptr;
    cmStep* s = nullptr;
    cmStep* other = nullptr;
};

// The ask answers as the check's first refusals would, and a machine it
// finds free is checked the same with the check's own ask left out: the
// same answer and the same lines.
TEST_F(TakenMachineAsk, AFreeMachineIsCheckedAlikeWithOrWithoutTheCheckAskingAgain) {
    using T = TakenMachineAsk;
    // `refused` is the answer of the separate ask and `check_result` that of check_machine. They
    // can differ, as the check also refuses for reasons the ask does not look at.
    struct Case {
        const char* name;
        std::function<void(T&)> build;
        bool refused;
        int check_result;
    };
    const Case cases[] = {
        {"free machine", [](T&) {}, false, 0},
        {"used exclusively", [](T& t) { t.m0->exclusive_use.setReal(1); }, true, -1},
        {"running steps for a not shared step",
         [](T& t) {
             t.m0->steps_running.setReal(1);
             t.s->nodeUsage(Step::NOT_SHARED);
         },
         true, -1},
        {"running steps for a shared step", [](T& t) { t.m0->steps_running.setReal(1); }, false, 0},
        {"running steps in exclusive mode",
         [](T& t) {
             t.m0->getRunPolicy()->machine_mode = "exclusive";
             t.m0->steps_running.setReal(1);
         },
         true, -1},
        // The check refuses it before its own ask, as it does with the ask.
        {"server path change pending and used exclusively",
         [](T& t) {
             t.m0->setFlag(cmMachine::SERVERPATH_CHANGE_PENDING, true);
             t.m0->exclusive_use.setReal(1);
         },
         false, -1},
        {"used exclusively only after the window",
         [](T& t) {
             virtual_spaces().setNumberVirtualSpaces(2);
             // Exclusive use in space 1 only, while the window set in the loop ends at space 0, so
             // the machine counts as free. The next case is the same with the window reaching
             // space 1, and is refused.
             t.m0->exclusive_use.increaseVirtual(1, 1, 1);
         },
         false, 0},
        {"used exclusively in the window's last space",
         [](T& t) {
             virtual_spaces().setNumberVirtualSpaces(2);
             virtual_spaces().setLastInterferingVirtualSpace(1);
             t.m0->exclusive_use.increaseVirtual(1, 1, 1);
         },
         true, -1},
        {"START false after the ask found it free",
         [](T& t) { t.m0->set_run_policy(runPolicy("S:4:0 C:batch:4:0:0", "(1 == 0)")); }, false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // Comes before build, because some cases widen the window and the next has to start from
        // space 0 alone.
        virtual_spaces().initialize();
        virtual_spaces().setCurrentVirtualSpace(0);
        virtual_spaces().setLastInterferingVirtualSpace(0);
        c.build(*this);
        // Empties the list, so that what is read after the ask was put there by the ask.
        reasons();
        EXPECT_EQ(scheduling::machine_check_refuses_taken_machine(s, m0), c.refused);
        // Must be read before check(), which clears the list before it runs.
        const std::string asked = reasons();
        std::string listed;
        EXPECT_EQ(check(s, m0, listed), c.check_result);
        // A refusing ask lists what the check lists.
        if (c.refused) {
            EXPECT_EQ(asked, listed);
            // Naming a machine as untaken is meant for one the ask found free, so a refused case
            // ends here.
            continue;
        }
        EXPECT_EQ(asked, "");
        std::string listed_untaken;
        {
            // The naming lasts as long as this object, hence the inner block: the check has to run
            // inside it and nothing after it is affected.
            const scheduling::UntakenMachine untaken(s, m0);
            EXPECT_EQ(check(s, m0, listed_untaken), c.check_result);
        }
        // Matters most for the rows where the check refuses for another reason, such as a false
        // START: that line has to be listed whether the ask was left out or not.
        EXPECT_EQ(listed_untaken, listed);
    }
    // The last cases may leave a wider window behind, and later tests in the same process start
    // from these values.
    virtual_spaces().initialize();
    virtual_spaces().setCurrentVirtualSpace(0);
    virtual_spaces().setLastInterferingVirtualSpace(0);
}

// A machine named free is free to that step's check on that machine
// alone, and only while it is named: every other check asks.
TEST_F(TakenMachineAsk, OnlyTheStepAndMachineNamedSkipTheAskAndOnlyWhileNamed) {
    using T = TakenMachineAsk;
    // The refusal that SetUp's exclusive use of m1 brings. Finding it listed proves that the check
    // did ask.
    const std::string m1_line = "Machine m1 is being used exclusively by another step.\n";
    struct Case {
        const char* name;
        std::function<int(T&, std::string&)> check;
        int result;
        std::string listed;
    };
    const Case cases[] = {
        {"another machine",
         [](T& t, std::string& listed) {
             // Names m0 and checks m1: the step matches and the machine does not.
             const scheduling::UntakenMachine untaken(t.s, t.m0);
             return t.check(t.s, t.m1, listed);
         },
         -1, m1_line},
        {"another step",
         [](T& t, std::string& listed) {
             // Names the right machine for the wrong step.
             const scheduling::UntakenMachine untaken(t.other, t.m1);
             return t.check(t.s, t.m1, listed);
         },
         -1, m1_line},
        {"once the one naming it has ended",
         [](T& t, std::string& listed) {
             { const scheduling::UntakenMachine untaken(t.s, t.m1); }
             // The object above ended with its own block, so the naming is over although step and
             // machine both match.
             return t.check(t.s, t.m1, listed);
         },
         -1, m1_line},
        {"no machine named",
         [](T& t, std::string& listed) {
             // A null machine is accepted and names nothing.
             const scheduling::UntakenMachine untaken(t.s, nullptr);
             return t.check(t.s, t.m1, listed);
         },
         -1, m1_line},
    };
    // No new fixture per case: the cases change nothing on the machines, each naming ends with its
    // function, and check() clears the reasons first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string listed;
        EXPECT_EQ(c.check(*this, listed), c.result);
        EXPECT_EQ(listed, c.listed);
    }
}

}  // namespace
