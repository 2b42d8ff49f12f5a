/*
 * Runs a scheduler's global resource check on one step per table row and compares what it gives
 * back: the bypass answer, the most nodes and tasks still possible, the limit flags, the reported
 * reasons and the step-wide schedule result. Each row first writes its limits and counters into
 * objects shared by all rows, then builds a new step for the check. Backfill rows go through the
 * Hard scheduler that the daemon owns, the others through a HoldandDefer kept in the fixture.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "JobsFixture.h"
#include "machines/StepScheduleResult.h"
#include "machines/cmMachine.h"
#include "scheduling/Hard.h"
#include "config/CvCluster.h"

namespace {

// One attempt of ann's step of class batch: its node of `min`..`max`
// instances of `tasks` tasks each, the class's free machines and
// initiators, ann's limits and counters, and what the answer must be. The
// cluster has 10 licences.
struct Row {
    // The rows use designated initializers, which must follow declaration order, so a new member
    // has to stand where the rows can still name it in turn. With every default left in place the
    // step passes.
    const char* what;
    bool backfill = true;
    int min = 2, max = 2, tasks = 2;
    int machines = 10, initiators = 100;
    // A maximum of -1 means no limit, here and in the pairs below.
    int user_max_total = -1, user_cur_total = 0;
    int user_max_running = -1, user_running = 0;
    int uclass_max_running = -1, uclass_running = 0;
    int uclass_max_total = -1, uclass_cur_total = 0;
    int schedd_max = -1, schedd_scheduled = 0;
    bool blocking = false;
    bool wall_clock = true;
    unsigned long licences_per_task = 0, licences_planned = 0;
    unsigned int flags_before = 0;
    // expected
    bool bypassed = false;
    // The answer when nothing narrows it: 2 nodes of 2 tasks each. A total-task limit lowers only
    // the tasks, while a full running or scheduled count brings both down to 0.
    int max_nodes = 2, max_tasks = 4;
    unsigned int flags = 0;
    const char* reason = nullptr;   // a text the reasons must hold; null: none but the summary
    const char* result = nullptr;   // the step-wide text of its schedule result; null: none
};

class GlobalLimitsTest : public JobsFixture {
protected:
    void SetUp() override {
        JobsFixture::SetUp();
        startWith("SCHEDULE_BY_RESOURCES = licence\nFLOATING_RESOURCES = licence(10)\n");
        printer.setFlags(D_ALWAYS);
        // In place of the configuration's scheduler; the daemon deletes it.
        delete daemon->the_scheduler;
        hard = new Hard;
        daemon->the_scheduler = hard;
        schedd = dynamic_cast<cmMachine*>(Machine::get_machine("schedd1"));
        schedd->rel_ref("test");   // the table keeps it
    }

    cmStep* stepFor(const Row& r) {
        cmStep* step = newStep("node1.1.0");
        auto* node = new Node;
        node->instances(r.min, r.max);
        auto* task = new Task;
        task->parallelType(Task::PARALLEL_TYPE_MASTER);
        task->numTasks(r.tasks);
        if (r.licences_per_task) task->addResourceReq("licence", r.licences_per_task)->setFloatingResource(true);
        node->addTask(task);
        step->addNode(node);
        if (r.wall_clock) step->stepVars().wallClockLimit.set(3600, 3600);
        if (r.blocking) step->stepVars().blockingKind = StepVars::BLOCKING_UNLIMITED;
        step->setFlag(r.flags_before);
        step->cm_machine = schedd;
        return step;
    }
    // Writes every limit and counter, not just those the row names, because a value left from the
    // previous row would otherwise still apply.
    void limits(const Row& r) {
        cls->num_node_avail.setReal(r.machines);
        cls->num_init_avail.setReal(r.initiators);
        user->max_total_tasks = r.user_max_total;
        user->cur_total_tasks.setReal(r.user_cur_total);
        user->max_steps_running = r.user_max_running;
        user->steps_running.setReal(r.user_running);
        uclass->max_steps_running = r.uclass_max_running;
        uclass->steps_running.setReal(r.uclass_running);
        uclass->max_total_tasks = r.uclass_max_total;
        uclass->cur_total_tasks.setReal(r.uclass_cur_total);
        schedd->max_steps_scheduled = r.schedd_max;
        schedd->steps_scheduled.setReal(r.schedd_scheduled);
        CvResource* licence = CvConfig::this_cluster->getResource("licence", 0);
        licence->amount().setReal(0);
        // Planned use counts against what is free now: 8 planned of 10 leaves 2, too few for 4
        // tasks of one licence each. The cluster's 10 still cover those 4 over the run, so that
        // row is not bypassed.
        licence->amount().increaseVirtual(r.licences_planned);
    }
    // Reading has to empty the report too: the loop calls this before a row to drop old text, and
    // expects an empty string after a row that gives no reason.
    static std::string reasons() {
        string out;
        SchedulingReasons::getReport(out);
        return out.data();
    }

    Hard* hard = nullptr;
    HoldandDefer hold_and_defer;
    cmMachine* schedd = nullptr;
};

// Flags outside this mask are ignored. Bits inside it that no row expects, such as 0x200 and
// 0x4000000, must be clear after every row.
constexpr unsigned int kLimitFlags = 0xf00 | 0x2000 | 0x4000000 | 0x8000000 | 0x10000000 | 0x80000000;

// With 3 licences per task, 4 tasks need 12 of the cluster's 10, so the step is bypassed. The
// expected 2 tasks are one node's worth, 6 licences, not the 3 tasks that dividing 10 by 3 would
// give. The schedd row expects its own mark to replace the 0x8000000 set beforehand, even under
// backfill.
TEST_F(GlobalLimitsTest, TheLimitsNoMachineDecides) {
    // Total-task limits compare use plus need with the maximum: 2 + 4 passes a limit of 6, while 3
    // + 4 bypasses and leaves 6 - 3 = 3 tasks. Running limits refuse once the count reaches the
    // maximum. With one free machine, the initiators allow 3 tasks and the user's total 4 - 2 = 2,
    // so 2 is expected; the user's running limit is full as well, but its flag stays clear because
    // that test is not reached.
    const Row rows[] = {
        {.what = "no total-task limit neither bypasses nor narrows"},
        {.what = "in use plus needed equal to the limit passes", .user_max_total = 6, .user_cur_total = 2},
        {.what = "one more bypasses and narrows",
         .user_max_total = 6,
         .user_cur_total = 3,
         .bypassed = true,
         .max_tasks = 3,
         .flags = 0x100,
         .reason = "max_total_tasks(6) exceeded for user ann. 3 in use, 4 needed for this step.\n"},
        {.what = "steps running equal to the limit refuse",
         .user_max_running = 2,
         .user_running = 2,
         .bypassed = true,
         .max_nodes = 0,
         .max_tasks = 0,
         .flags = 0x8000000,
         .reason = "maxjobs=2 is exceeded for user ann: 2 is running, 2 is reserved.\n"},
        {.what = "one running fewer passes", .user_max_running = 2, .user_running = 1},
        {.what = "a step bypassed by class machines is not tested further but still narrowed",
         .machines = 1,
         .initiators = 3,
         .user_max_total = 4,
         .user_cur_total = 2,
         .user_max_running = 1,
         .user_running = 1,
         .bypassed = true,
         .max_nodes = 1,
         .max_tasks = 2,
         .reason = "Not enough machines to start step node1.1.0, available = 1, needed = 2\n",
         .result = "Not enough machines to start step node1.1.0, machines with available class initiators = 1, "
                   "needed = 2\n"},
        {.what = "too few class initiators", .initiators = 3, .bypassed = true, .max_tasks = 3,
         .reason = "Not enough class initiators to start step node1.1.0, initiators available = 3, initiators "
                   "needed = 4\n",
         .result = "Not enough class initiators to start step node1.1.0, initiators available = 3, initiators "
                   "needed = 4\n"},
        {.what = "a blocking step is never refused for class machines", .machines = 1, .blocking = true,
         .max_nodes = 1},
        {.what = "no wall-clock limit refuses",
         .wall_clock = false,
         .bypassed = true,
         .max_nodes = 0,
         .max_tasks = 0,
         .reason = "Step is not scheduled because wall_clock_limit is not specified.\n"},
        {.what = "the schedd machine's scheduled steps",
         .schedd_max = 3,
         .schedd_scheduled = 3,
         .flags_before = 0x8000000,
         .bypassed = true,
         .max_nodes = 0,
         .max_tasks = 0,
         .flags = 0x80000000,
         .reason = "max_jobs_scheduled=3 is exceeded on Schedd machine schedd1: 3 is running, 3 is reserved.\n"},
        {.what = "the class-user quota under backfill",
         .uclass_max_running = 1,
         .uclass_running = 1,
         .bypassed = true,
         .max_nodes = 0,
         .max_tasks = 0,
         .flags = 0x2000,
         .reason = "maxjobs=1 is exceeded for class-user batch-ann: 1 is running, 1 is reserved.\n"},
        {.what = "... not otherwise", .backfill = false, .uclass_max_running = 1, .uclass_running = 1},
        {.what = "the class-user total-task limit names the pair",
         .uclass_max_total = 5,
         .uclass_cur_total = 2,
         .bypassed = true,
         .max_tasks = 3,
         .flags = 0x800,
         .reason = "max_total_tasks(5) exceeded for class-user batch-ann. 2 in use, 4 needed for this step.\n"},
        {.what = "a floating shortfall now is forgiven when the step's needs fit over its run",
         .licences_per_task = 1,
         .licences_planned = 8,
         .reason = "Floating resources allow 2 tasks now, 4 needed for this step.\n"},
        {.what = "a floating need the cluster cannot meet over the run bypasses",
         .licences_per_task = 3,
         .bypassed = true,
         .max_tasks = 2,
         .reason = "Floating resources allow 2 tasks now, 4 needed for this step.\n"},
        {.what = "backfill keeps the marks of an earlier attempt", .flags_before = 0x8000000 | 0x100,
         .flags = 0x8000000 | 0x100},
        {.what = "other kinds clear them", .backfill = false, .flags_before = 0x8000000 | 0x100 | 0x80000000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        reasons();
        limits(r);
        cmStep* step = stepFor(r);
        Scheduler& scheduler = r.backfill ? static_cast<Scheduler&>(*hard) : hold_and_defer;
        // No row expects -1, so an output that the check leaves unset fails the comparison.
        int max_nodes = -1, max_tasks = -1;
        StepScheduleResult recorded;
        {
            StepScheduleResult::Scope scope(recorded);
            EXPECT_EQ(scheduler.globalResource_check(step, max_nodes, max_tasks), r.bypassed);
        }
        // Entries that name a machine are left out. Comparing the whole list also proves that rows
        // without a result, such as those refused by a user limit, record nothing step-wide.
        std::vector<std::string> step_wide;
        for (const StepScheduleResult::MachineResult& x : recorded.results())
            if (x.machine.empty()) step_wide.push_back(std::to_string(x.id) + " " + x.text);
        EXPECT_EQ(step_wide, r.result ? std::vector<std::string>{std::string("717 ") + r.result}
                                      : std::vector<std::string>{});
        EXPECT_EQ(max_nodes, r.max_nodes);
        EXPECT_EQ(max_tasks, r.max_tasks);
        EXPECT_EQ(step->flags() & kLimitFlags, r.flags);
        const std::string got = reasons();
        if (r.reason) {
            EXPECT_NE(got.find(r.reason), std::string::npos) << got;
        }
        // The summary must appear exactly when the step is bypassed. The forgiven floating
        // shortfall is the case between: it reports a reason but no summary.
        const std::string summary =
            "Global resources could not meet the minimum nodes and/or tasks requirements: maximum possible nodes = " +
            std::to_string(r.max_nodes) + ", max possible tasks = " + std::to_string(r.max_tasks) + "\n";
        EXPECT_EQ(got.find(summary) != std::string::npos, r.bypassed) << got;
        if (!r.reason && !r.bypassed) {
            EXPECT_EQ(got, "");
        }
    }
}

}  // namespace
