// The modify request's changes of a step's requirements, wall-clock limits
// and Quazel block, and of the central manager's trace window, through its
// listener.

#include "lib/thread/RASRecord.h"
#include "ModifyJobFixture.h"

namespace {

using namespace modify_test;

// Every node is checked before any changes: the second node's own
// ConsumableCpus refuses the request and the first node keeps its amount.
TEST_F(ModifyJobTest, ConsumableCpusRefusedOnTheSecondNodeChangesNoNode) {
    cmStep* step = owned(1);
    // Declared outside the edit so the last reads can still reach the second node once the lambda
    // has returned.
    Node* second = nullptr;
    edit(step, [&](cmStep* s) {
        // The two amounts sit at different levels: 1 on the first node's task, 3 on the second
        // node itself, whose own task gets none. That is why the second task is expected to read 0
        // at the end.
        first_task(s)->addResourceReq(string("ConsumableCpus"), 1);
        second = new Node;
        second->addTask(new Task);
        second->addResourceReq(string("ConsumableCpus"), 3);
        s->addNode(second);
    });
    auto parms = request(CONSUMABLE_CPUS, {I(2)}, {step->id().data()});
    const Answer a = ask("nobody", *parms);
    EXPECT_EQ(a.codes, std::vector<int>{-28});
    ASSERT_EQ(a.texts.size(), 1u);
    EXPECT_NE(a.texts[0].find("2512-590"), std::string::npos);
    // Still 1, not the requested 2. A request that changed each node as soon as it had checked it
    // would already have written 2 here by the time the second node refused.
    EXPECT_EQ(read<unsigned long>(step, [](cmStep* s) { return cpus(first_task(s)); }), 1u);
    EXPECT_EQ(read<unsigned long>(step, [&](cmStep*) { return cpus(second->getFirstTask()); }), 0u);
    // A refusal has to end in the central manager; an order sent on would announce a change that
    // no node took.
    EXPECT_TRUE(noMoreOrders());
}

// An empty RESOURCES value clears every task's requirements but those of a
// parallel step's master task.
TEST_F(ModifyJobTest, EmptyResourcesClearEveryTaskButAParallelMaster) {
    cmStep* step = owned(1);
    Task* master = nullptr;
    edit(step, [&](cmStep* s) {
        // The exemption needs both halves, a step in parallel mode and a task typed as master, so
        // the test sets the two together.
        s->mode(Step::PARALLEL);
        master = new Task;
        master->parallelType(Task::PARALLEL_TYPE_MASTER);
        master->addResourceReq(string("ConsumableCpus"), 1);
        s->firstNode()->addTask(master);
        // first_task has to be the ordinary task even though the master has just joined the same
        // node: the two checks below, no requirement left and an amount of 1 kept, could not both
        // hold for a single task.
        first_task(s)->addResourceReq(string("ConsumableCpus"), 2);
    });
    auto parms = request(RESOURCES, {S("")}, {step->id().data()});
    EXPECT_EQ(ask("nobody", *parms).reply, 0);
    // Looks for an empty list rather than an amount of 0, so a requirement kept with its amount
    // zeroed would fail.
    EXPECT_TRUE(read<bool>(step, [](cmStep* s) { return first_task(s)->getFirstResourceReq() == nullptr; }));
    EXPECT_EQ(read<unsigned long>(step, [&](cmStep*) { return cpus(master); }), 1u);
    EXPECT_NE(nextOrder(), nullptr);
}

// A step held for its requirements leaves the hold once they are replaced:
// it is a candidate of its class again and its schedd learns its flags.
TEST_F(ModifyJobTest, AStepOnModifyHoldLeavesItWithItsFlagsSent) {
    cmStep* step = owned(1);
    edit(step, [&](cmStep* s) {
        // The step is out of its queues while the flag changes, so enqueue_step files it with the
        // hold already set.
        daemon->dequeue_step(s);
        s->setFlag(Step::FLAG_MODIFY_HOLD);
        daemon->enqueue_step(s);
    });
    // Without this precondition the class_wait check after the request would also pass for a step
    // that had never left that queue.
    ASSERT_FALSE(in(step, "class_wait"));
    auto parms = request(RESOURCES, {S("ConsumableCpus(1)")}, {step->id().data()});
    EXPECT_EQ(ask("nobody", *parms).reply, 0);
    EXPECT_EQ(read<unsigned int>(step, [](cmStep* s) { return s->flags() & Step::FLAG_MODIFY_HOLD; }), 0u);
    EXPECT_TRUE(in(step, "class_wait")) << show(trees(step));
    // Two separate things are expected to go out. The flags order is awaited by its own code, and
    // the check after it asks for a further order, so the flags alone do not satisfy the test.
    EXPECT_NE(orders->waitFor(JobFlagsCmd, test_support::scaledMs(10000)), nullptr);
    EXPECT_NE(nextOrder(), nullptr);
}

// A running step's hard limit and expected end grow, and it moves on the
// wall-clock queue; a soft limit that expired already stays.
TEST_F(ModifyJobTest, ARunningStepWithAnExpiredSoftLimitGrowsOnlyTheHardLimit) {
    cmStep* step = owned(1, Step::STATE_RUNNING);
    // The end lies far enough ahead not to arrive while the test runs. The soft end is set 600 s
    // before it, the same distance as between the limits of 3600 and 3000.
    const int end = static_cast<int>(time(nullptr)) + 100000;
    edit(step, [&](cmStep* s) {
        s->stepVars().wallClockLimit.set(3600, 3000);
        s->stepVars().wallClockLimitSubmitted.set(3600, 3000);
        s->expected_end_time = end;
        s->soft_limit_end_time = end - 600;
        s->soft_wall_clock_limit_expired = true;
        // Queued by hand so that the request has an entry to take off and put back; the removed
        // and added log lines below depend on it.
        daemon->wallclockhardqueue.enqueue(s);
    });
    // Drops what the setup logged, so the lines looked for below can only come from the request.
    sink.clear();
    auto parms = request(WCLIMIT_ADD_MIN, {I(10)}, {step->id().data()});
    EXPECT_EQ(ask("root", *parms).reply, 0);
    EXPECT_EQ(read<int>(step, [](cmStep* s) { return s->expected_end_time; }), end + 600);
    EXPECT_EQ(read<int>(step, [](cmStep* s) { return s->soft_limit_end_time; }), end - 600);
    // Ten minutes are 600 s: the hard limit goes from 3600 to 4200 and the expected end moves by
    // the same 600, while the soft limit and its end keep their values.
    EXPECT_EQ(read<long>(step, [](cmStep* s) { return s->stepVars().wallClockLimit.hard(); }), 4200);
    EXPECT_EQ(read<long>(step, [](cmStep* s) { return s->stepVars().wallClockLimit.soft(); }), 3000);
    EXPECT_TRUE(served("removed Step node1.1.0 from wallclockhardqueue"));
    EXPECT_TRUE(served("added Step node1.1.0 with end_time of"));
    EXPECT_TRUE(served("Soft Wall Clock Limit is already expired for step node1.1.0"));
    auto order = nextOrder();
    ASSERT_NE(order, nullptr);
    // Compared for equality, so a soft-limit bit added to the operation would fail here as well as
    // a missing hard-limit bit.
    EXPECT_EQ(order->op_list[0], WCLIMIT_ADD_MIN | MODIFY_HARD_LIMIT_GREW);
    // dequeue answers 1 for a step it found and 0 for one that was not queued, so it serves as the
    // membership test; it also takes the step off the queue.
    EXPECT_EQ(daemon->wallclockhardqueue.dequeue(step), 1) << "the step is back on the hard queue";
}

// Under the external scheduler the steps are not on the wall-clock queues:
// only the limits and end times grow, and the order says so.
TEST_F(ModifyJobTest, UnderTheExternalSchedulerTheQueuesAreLeftAlone) {
    // Must be declared before the swap below. Locals are destroyed in reverse order, so the daemon
    // gets its own scheduler back before this one goes; the other way round it would briefly point
    // at a destroyed object.
    API_scheduler external;
    // The daemon's own scheduler comes back however the test ends.
    struct Swap {
        cm* daemon;
        Scheduler* own;
        ~Swap() { daemon->the_scheduler = own; }
    } swap{daemon, daemon->the_scheduler};
    daemon->the_scheduler = &external;
    cmStep* step = owned(1, Step::STATE_RUNNING);
    const int end = static_cast<int>(time(nullptr)) + 100000;
    // Unlike the test before, the soft limit is not marked expired and the step is not put on the
    // hard queue, so both limits may grow and any queue entry found later would be the request's
    // doing.
    edit(step, [&](cmStep* s) {
        s->stepVars().wallClockLimit.set(3600, 3000);
        s->expected_end_time = end;
        s->soft_limit_end_time = end - 600;
    });
    sink.clear();
    auto parms = request(WCLIMIT_ADD_MIN, {I(10)}, {step->id().data()});
    EXPECT_EQ(ask("root", *parms).reply, 0);
    EXPECT_EQ(read<int>(step, [](cmStep* s) { return s->expected_end_time; }), end + 600);
    // The soft end started at end - 600 and gains the same 600 s, which lands it exactly on the
    // old hard end.
    EXPECT_EQ(read<int>(step, [](cmStep* s) { return s->soft_limit_end_time; }), end);
    // These absence checks rely on the log having been cleared after the setup.
    EXPECT_FALSE(sink.contains("wallclockhardqueue"));
    EXPECT_FALSE(sink.contains("Wall Clock Limit queue"));
    auto order = nextOrder();
    ASSERT_NE(order, nullptr);
    EXPECT_EQ(order->op_list[0],
              WCLIMIT_ADD_MIN | MODIFY_EXTERNAL_SCHEDULER | MODIFY_HARD_LIMIT_GREW | MODIFY_SOFT_LIMIT_GREW);
    EXPECT_EQ(daemon->wallclockhardqueue.dequeue(step), 0);
}

// The trace window is an administrator's: anyone else is refused and the
// window stays; an administrator's request sets it and is answered -3.
TEST_F(ModifyJobTest, TheDynamicTraceWindowIsAnAdministratorsSetting) {
    auto* ras = new RASModule((dir + "/CM.RAS").c_str(), rastest::kQueueForEveryRecord, 0, "", "", "w");
    // The window is read back through the process-wide default module, so the test installs one of
    // its own first.
    RASModule::setDefRASModule(ras);
    auto trace = [] {
        // The second number is a length in seconds, not an end time: 1800000000 and 600 give the
        // end 1800000600 checked below. The request names no step, as the window belongs to the
        // daemon.
        Vector<int> window(0, 5);
        window.insert(1800000000);
        window.insert(600);
        return request(DYNAMIC_TRACE, {Element::allocate_array(CV_IntegerType, window)}, {});
    };
    auto by_user = trace();
    const Answer refused = ask("nobody", *by_user);
    EXPECT_EQ(refused.reply, -1);
    EXPECT_EQ(refused.codes, std::vector<int>{-13});
    // Read between the two requests; after the administrator's one, a window wrongly set by the
    // refused user could no longer be told apart.
    EXPECT_EQ(RASModule::getDefRASModule()->getStartTime(), 0);
    auto by_admin = trace();
    EXPECT_EQ(ask("root", *by_admin).reply, -3);
    EXPECT_EQ(RASModule::getDefRASModule()->getStartTime(), 1800000000);
    EXPECT_EQ(RASModule::getDefRASModule()->getEndTime(), 1800000600);
    // Takes the module out of the default again so that later tests in this process do not find
    // it.
    RASModule::setDefRASModule(nullptr);
    EXPECT_TRUE(noMoreOrders());
}

// The Quazel block attributes of a waiting Quazel step: each refused value
// leaves the step as it was; accepted ones change what they name.
TEST_F(ModifyJobTest, QuazelBlockAttributes) {
    // One row of the table. `before` prepares the step's variables ahead of the request and
    // `after` judges them once it is answered, for refused rows too. `value` is a function so that
    // the element is made only when its row runs.
    struct Case {
        const char* what;
        int op;
        std::function<Element*()> value;
        std::function<void(StepVars&)> before;
        int reply;  // 0, or the refusal code
        std::function<bool(StepVars&)> after;
    };
    auto none = [](StepVars&) {};
    // Fits only rows that start from an untouched step; a refused row with a `before` of its own
    // brings its own check.
    auto unchanged = [](StepVars& v) { return v.qzSize() == 0 && v.qzBlock().length() == 0; };
    const Case cases[] = {
        {"QZ_SIZE 0", QZ_SIZE, [] { return I(0); }, none, -24, unchanged},
        {"QZ_SIZE -3", QZ_SIZE, [] { return I(-3); }, none, -24, unchanged},
        {"QZ_SIZE 128 on a step that named a block", QZ_SIZE, [] { return I(128); },
         [](StepVars& v) {
             // Block, requirements and rotation all start away from the values expected
             // afterwards, so the row proves that an accepted size resets each of them.
             v.setQzBlock("B1");
             v.setQzRequirements("Memory > 0");
             v.setFlag(STEPVARS_FLAG_QZ_ROTATE, false);
         },
         0,
         [](StepVars& v) {
             return v.qzSize() == 128 && v.qzBlock().length() == 0 && v.qzRequirements().length() == 0 &&
                    v.qzRotate() && v.qzShape().conn_mode == 0 && v.qzShape().connectivity[0] == Shape5D::QZR_MESH;
         }},
        {"QZ_SHAPE with three numbers", QZ_SHAPE, [] { return S("1x1x1"); }, none, -22, unchanged},
        {"QZ_SHAPE with a 0", QZ_SHAPE, [] { return S("2x0x1x1"); }, none, -22, unchanged},
        {"QZ_SHAPE on a step with a named block sets mesh per dimension", QZ_SHAPE, [] { return S("2x1x1x1"); },
         [](StepVars& v) { v.setQzBlock("B1"); }, 0,
         [](StepVars& v) {
             // conn_mode is 1 when the connectivity is held per dimension and 0 when one value
             // covers all; here a shape alone, with no connectivity given, switches it to 1.
             return v.qzShape().extent[0] == 2 && v.qzShape().conn_mode == 1 && v.qzBlock().length() == 0;
         }},
        {"QZ_CONNECTIVITY Torus for all", QZ_CONNECTIVITY, [] { return S("Torus"); }, none, 0,
         [](StepVars& v) { return v.qzShape().connectivity[3] == Shape5D::QZR_TORUS && v.qzShape().conn_mode == 0; }},
        {"QZ_CONNECTIVITY per dimension", QZ_CONNECTIVITY, [] { return S("torus:mesh torus:mesh"); }, none, 0,
         [](StepVars& v) {
             // Colon and blank both separate dimensions: "torus:mesh torus:mesh" reads as four
             // values, torus first and mesh second.
             return v.qzShape().connectivity[0] == Shape5D::QZR_TORUS &&
                    v.qzShape().connectivity[1] == Shape5D::QZR_MESH && v.qzShape().conn_mode == 1;
         }},
        {"QZ_CONNECTIVITY per dimension with either", QZ_CONNECTIVITY, [] { return S("torus either torus mesh"); },
         none, -25, unchanged},
        {"QZ_CONNECTIVITY per dimension on a step with a size", QZ_CONNECTIVITY,
         [] { return S("torus mesh torus mesh"); }, [](StepVars& v) { v.setQzSize(32); }, -36,
         [](StepVars& v) { return v.qzShape().conn_mode == 0; }},
        {"QZ_BLOCK empty", QZ_BLOCK, [] { return S(""); }, none, -26, unchanged},
        {"QZ_ROTATE on a step with a named block", QZ_ROTATE, [] { return I(0); },
         [](StepVars& v) { v.setQzBlock("B1"); }, -27, [](StepVars& v) { return v.qzRotate(); }},
        {"QZ_REQUIREMENTS empty", QZ_REQUIREMENTS, [] { return S(""); }, none, -28, unchanged},
        {"QZ_NODE_CONFIGURATION empty is the default", QZ_NODE_CONFIGURATION, [] { return S(""); }, none, 0,
         [](StepVars& v) { return v.qzNodeConfiguration() == "JASPODefault"; }},
    };
    int job = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new job number for each row, so nothing an earlier row accepted carries over.
        cmStep* step = owned(++job);
        edit(step, [&](cmStep* s) {
            s->mode(Step::QUAZEL);
            c.before(s->stepVars());
        });
        auto parms = request(c.op, {c.value()}, {step->id().data()});
        const Answer a = ask("nobody", *parms);
        // An accepted row takes its order here. A refused one takes none, so an order it sent by
        // mistake is left for a later row or for the final check.
        if (c.reply == 0) {
            EXPECT_EQ(a.reply, 0);
            EXPECT_NE(nextOrder(), nullptr);
        } else {
            // The reply itself is just -1 for every refusal; the row's own code arrives in the
            // list, which must hold that one code and no other.
            EXPECT_EQ(a.reply, -1);
            EXPECT_EQ(a.codes, std::vector<int>{c.reply});
        }
        EXPECT_TRUE(read<bool>(step, [&](cmStep* s) { return c.after(s->stepVars()); }));
    }
    EXPECT_TRUE(noMoreOrders());
}

}  // namespace
