// The modify request's frame through the central manager's listener: who
// may ask what, refusals that change nothing, accepted changes and the
// one order each sends to the step's schedd.

#include "ModifyJobFixture.h"

namespace {

using namespace modify_test;

// Requests the central manager answers without changing anything, one
// step each: the code, the name it concerns (the step's id unless given)
// and a text the explanation carries.
TEST_F(ModifyJobTest, RefusedRequestsAnswerTheirCodeAndChangeNothing) {
    struct Case {
        const char* what;
        const char* user;
        int op;
        std::function<std::vector<Element*>()> values;
        std::function<void(cmStep*)> before;
        int code;
        const char* name;  // null: the step's id
        const char* text;  // a part of the explaining text, or ""
        Step::state_code state = Step::STATE_IDLE;
    };
    auto none = [](cmStep*) {};
    const Case cases[] = {
        {"SYSPRIO by the owner", "nobody", SYSPRIO, [] { return std::vector<Element*>{I(50)}; }, none, -13, nullptr,
         ""},
        {"STARTDATE by the owner", "nobody", STARTDATE, [] { return std::vector<Element*>{I(1800000000)}; }, none, -13,
         nullptr, ""},
        {"ACCOUNT_NO by another user", "corvother", ACCOUNT_NO, [] { return std::vector<Element*>{S("a9")}; }, none,
         -14, nullptr, ""},
        {"JOB_CLASS refused to both user and group names the user", "nobody", JOB_CLASS,
         [] { return std::vector<Element*>{S("private")}; }, none, -17, "nobody", ""},
        {"JOB_CLASS to data_stage", "nobody", JOB_CLASS, [] { return std::vector<Element*>{S("data_stage")}; }, none,
         -33, nullptr, ""},
        {"CLUSTER_OPTION other than none", "nobody", CLUSTER_OPTION,
         [] { return std::vector<Element*>{S("scale_across")}; }, none, -30, nullptr, "2512-577"},
        {"ACCOUNT_NO of a running step", "nobody", ACCOUNT_NO, [] { return std::vector<Element*>{S("a9")}; }, none, -12,
         nullptr, "", Step::STATE_RUNNING},
        {"WALL_CLOCK_LIMIT equal to the hard limit", "root", WALL_CLOCK_LIMIT,
         [] {
             return std::vector<Element*>{L(3600), L(3500)};
         },
         [](cmStep* s) { s->stepVars().wallClockLimit.set(3600, 3000); }, -35, nullptr, ""},
        {"WCLIMIT_ADD_MIN 0", "root", WCLIMIT_ADD_MIN, [] { return std::vector<Element*>{I(0)}; },
         [](cmStep* s) { s->stepVars().wallClockLimit.set(3600, 3000); }, -35, nullptr, ""},
        {"WCLIMIT_ADD_MIN -5", "root", WCLIMIT_ADD_MIN, [] { return std::vector<Element*>{I(-5)}; },
         [](cmStep* s) { s->stepVars().wallClockLimit.set(3600, 3000); }, -35, nullptr, ""},
        {"WCLIMIT_ADD_MIN by the owner", "nobody", WCLIMIT_ADD_MIN, [] { return std::vector<Element*>{I(10)}; }, none,
         -13, nullptr, ""},
        {"WALL_CLOCK_LIMIT with one value", "root", WALL_CLOCK_LIMIT, [] { return std::vector<Element*>{L(7200)}; },
         none, -15, nullptr, ""},
        {"an empty value list", "nobody", ACCOUNT_NO, [] { return std::vector<Element*>{}; }, none, -15, nullptr, ""},
        {"a Quazel attribute of a step that is not a Quazel step", "nobody", QZ_SIZE,
         [] { return std::vector<Element*>{I(128)}; }, none, -23, nullptr, ""},
        {"NODE_RESOURCES naming a floating resource", "nobody", NODE_RESOURCES,
         [] { return std::vector<Element*>{S("licA(1)")}; }, none, -28, nullptr, "2512-589"},
        {"RESOURCES of a resource the node level has", "nobody", RESOURCES,
         [] { return std::vector<Element*>{S("ConsumableMemory(10)")}; },
         [](cmStep* s) { s->firstNode()->addResourceReq(string("ConsumableMemory"), 20); }, -28, nullptr,
         "2512-590"},
        {"RESOURCES above the class's maximum", "nobody", RESOURCES,
         [] { return std::vector<Element*>{S("ConsumableCpus(5)")}; }, none, -28, nullptr, "2512-596"},
        {"RESOURCES that do not parse", "nobody", RESOURCES, [] { return std::vector<Element*>{S("ConsumableCpus")}; },
         none, -28, nullptr, "2512-355"},
        {"DSTG_RESOURCES of an ordinary step", "nobody", DSTG_RESOURCES,
         [] { return std::vector<Element*>{S("ConsumableCpus(1)")}; }, none, -28, nullptr, "dstg_resources"},
    };
    int job = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmStep* step = owned(++job, c.state);
        edit(step, c.before);
        const std::string id = step->id().data();
        const std::string account = read<std::string>(step, [](cmStep* s) { return s->stepVars().account().data(); });
        const std::string cls = read<std::string>(step, [](cmStep* s) { return s->stepVars().jobClass.data(); });
        const long hard = read<long>(step, [](cmStep* s) { return s->stepVars().wallClockLimit.hard(); });
        auto parms = request(c.op, c.values(), {id});
        const Answer a = ask(c.user, *parms);
        EXPECT_EQ(a.reply, -1);
        ASSERT_TRUE(a.vectors);
        EXPECT_EQ(a.codes, std::vector<int>{c.code});
        EXPECT_EQ(a.names, std::vector<std::string>{c.name ? c.name : id});
        ASSERT_EQ(a.texts.size(), 1u);
        EXPECT_NE(a.texts[0].find(c.text), std::string::npos) << a.texts[0];
        EXPECT_EQ(read<std::string>(step, [](cmStep* s) { return s->stepVars().account().data(); }), account);
        EXPECT_EQ(read<std::string>(step, [](cmStep* s) { return s->stepVars().jobClass.data(); }), cls);
        EXPECT_EQ(read<long>(step, [](cmStep* s) { return s->stepVars().wallClockLimit.hard(); }), hard);
        EXPECT_EQ(cpus(first_task(step)), 0u);
    }
    EXPECT_TRUE(noMoreOrders());
}

// Accepted changes, one step each: the reply 0, the change, and the one
// order to the schedd with the operation list it carries (or none).
TEST_F(ModifyJobTest, AcceptedChangesReachTheScheddAsOneOrder) {
    struct Case {
        const char* what;
        const char* user;
        int op;
        std::function<std::vector<Element*>()> values;
        std::function<void(cmStep*)> before;
        std::function<bool(cmStep*)> changed;
        bool order;
        std::vector<int> ops;  // the order's operation list
        Step::state_code state = Step::STATE_IDLE;
        const char* line = nullptr;  // a line the change logs
    };
    auto none = [](cmStep*) {};
    const Case cases[] = {
        {"ACCOUNT_NO by the owner",
         "nobody",
         ACCOUNT_NO,
         [] { return std::vector<Element*>{S("a9")}; },
         none,
         [](cmStep* s) { return s->stepVars().account() == "a9"; },
         true,
         {ACCOUNT_NO}},
        {"JOB_TRACE by the owner of a running step",
         "nobody",
         JOB_TRACE,
         [] { return std::vector<Element*>{I(1)}; },
         none,
         [](cmStep* s) { return s->getTrace() == 1; },
         true,
         {JOB_TRACE},
         Step::STATE_RUNNING},
        {"STEP_PREEMPTABLE 2 changes nothing and is still forwarded",
         "root",
         STEP_PREEMPTABLE,
         [] { return std::vector<Element*>{I(2)}; },
         none,
         [](cmStep* s) { return s->isPreemptable(); },
         true,
         {STEP_PREEMPTABLE}},
        {"STEP_PREEMPTABLE 0",
         "root",
         STEP_PREEMPTABLE,
         [] { return std::vector<Element*>{I(0)}; },
         none,
         [](cmStep* s) { return !s->isPreemptable(); },
         true,
         {STEP_PREEMPTABLE}},
        {"SYSPRIO by an administrator is fixed",
         "root",
         SYSPRIO,
         [] { return std::vector<Element*>{I(77)}; },
         none,
         [](cmStep* s) { return s->sysprio() == 77 && (s->flags() & Step::FLAG_SYSPRIO_FIXED); },
         true,
         {SYSPRIO}},
        {"CLUSTER_OPTION equal to the current one, in another letter case",
         "nobody",
         CLUSTER_OPTION,
         [] { return std::vector<Element*>{S("none")}; },
         [](cmStep* s) { s->stepVars().setClusterOption("NONE"); },
         [](cmStep* s) { return s->stepVars().clusterOption() == "NONE"; },
         false,
         {}},
        {"WCLIMIT_ADD_MIN 10 grows both pairs",
         "root",
         WCLIMIT_ADD_MIN,
         [] { return std::vector<Element*>{I(10)}; },
         [](cmStep* s) {
             s->stepVars().wallClockLimit.set(3600, 3000);
             s->stepVars().wallClockLimitSubmitted.set(3600, 3000);
         },
         [](cmStep* s) {
             const StepVars& v = s->stepVars();
             return v.wallClockLimit.hard() == 4200 && v.wallClockLimit.soft() == 3600 &&
                    v.wallClockLimitSubmitted.hard() == 4200 && v.wallClockLimitSubmitted.soft() == 3600;
         },
         true,
         {WCLIMIT_ADD_MIN | MODIFY_HARD_LIMIT_GREW | MODIFY_SOFT_LIMIT_GREW}},
        {"a sum past the end of time is the end of time",
         "root",
         WCLIMIT_ADD_MIN,
         [] { return std::vector<Element*>{I(10)}; },
         [](cmStep* s) {
             s->stepVars().wallClockLimit.set(kEnd - 60, kEnd - 60);
             s->stepVars().wallClockLimitSubmitted.set(kEnd - 60, kEnd - 60);
         },
         [](cmStep* s) {
             return s->stepVars().wallClockLimit.hard() == kEnd && s->stepVars().wallClockLimit.soft() == kEnd;
         },
         true,
         {WCLIMIT_ADD_MIN | MODIFY_HARD_LIMIT_GREW | MODIFY_SOFT_LIMIT_GREW}},
        {"WALL_CLOCK_LIMIT with no soft limit grows only the hard pair",
         "root",
         WALL_CLOCK_LIMIT,
         [] {
             return std::vector<Element*>{L(7200), L(7000)};
         },
         [](cmStep* s) {
             s->stepVars().wallClockLimit.set(3600, -1);
             s->stepVars().wallClockLimitSubmitted.set(3600, -1);
         },
         [](cmStep* s) {
             const StepVars& v = s->stepVars();
             return v.wallClockLimit.hard() == 7200 && v.wallClockLimit.soft() == -1 &&
                    v.wallClockLimitSubmitted.hard() == 7200;
         },
         true,
         {WALL_CLOCK_LIMIT | MODIFY_HARD_LIMIT_GREW},
         Step::STATE_IDLE,
         "Soft Wall Clock Limit is not specified for step"},
        {"WALL_CLOCK_LIMIT of both: the soft bit is in entry 1",
         "root",
         WALL_CLOCK_LIMIT,
         [] {
             return std::vector<Element*>{L(7200), L(7000)};
         },
         [](cmStep* s) { s->stepVars().wallClockLimit.set(3600, 3000); },
         [](cmStep* s) { return s->stepVars().wallClockLimit.soft() == 7000; },
         true,
         {WALL_CLOCK_LIMIT | MODIFY_HARD_LIMIT_GREW, MODIFY_SOFT_LIMIT_GREW}},
        {"CONSUMABLE_CPUS sets every task",
         "nobody",
         CONSUMABLE_CPUS,
         [] { return std::vector<Element*>{I(2)}; },
         none,
         [](cmStep* s) { return cpus(first_task(s)) == 2; },
         true,
         {CONSUMABLE_CPUS}},
        {"RESOURCES up to the class's maximum",
         "nobody",
         RESOURCES,
         [] { return std::vector<Element*>{S("ConsumableCpus(4)")}; },
         none,
         [](cmStep* s) { return cpus(first_task(s)) == 4; },
         true,
         {RESOURCES}},
        {"JOB_CLASS to another class",
         "nobody",
         JOB_CLASS,
         [] { return std::vector<Element*>{S("short")}; },
         none,
         [](cmStep* s) {
             return s->stepVars().jobClass == "short" && s->class_rec && std::string(s->className()) == "short";
         },
         true,
         {JOB_CLASS}},
    };
    int job = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmStep* step = owned(++job, c.state);
        edit(step, c.before);
        const std::string id = step->id().data();
        auto parms = request(c.op, c.values(), {id});
        sink.clear();
        const Answer a = ask(c.user, *parms);
        EXPECT_EQ(a.reply, 0);
        EXPECT_TRUE(read<bool>(step, c.changed));
        if (c.line) {
            EXPECT_TRUE(served(c.line)) << c.line;
        }
        if (!c.order) {
            EXPECT_TRUE(served("Do nothing, because the specified cluster option is the same"));
            EXPECT_TRUE(noMoreOrders());
            continue;
        }
        auto order = nextOrder();
        ASSERT_NE(order, nullptr);
        ASSERT_EQ(order->step_list.size(), 1);
        EXPECT_STREQ(order->step_list[0].data(), id.c_str());
        std::vector<int> ops;
        for (int i = 0; i < order->op_list.size(); ++i) ops.push_back(order->op_list[i]);
        EXPECT_EQ(ops, c.ops);
    }
    EXPECT_TRUE(noMoreOrders());
}

// The class change moves the step to the new class's queue and records.
TEST_F(ModifyJobTest, AClassChangeFilesTheStepInTheNewClass) {
    cmStep* step = owned(1);
    ASSERT_TRUE(in(step, "class_wait"));
    auto parms = request(JOB_CLASS, {S("short")}, {step->id().data()});
    ASSERT_EQ(ask("nobody", *parms).reply, 0);
    EXPECT_TRUE(in(step, "class_wait"));
    daemon->lockQueues("test");
    EXPECT_STREQ(step->class_rec->name, "short");
    EXPECT_NE(step->uclass_rec, uclass);
    EXPECT_EQ(step->uclass_rec->stepsQueued(), 1);
    EXPECT_EQ(uclass->stepsQueued(), 0);
    daemon->unlockQueues("test");
    EXPECT_NE(nextOrder(), nullptr);
}

// A request naming several steps changes the first one only.
TEST_F(ModifyJobTest, SeveralStepsNamedChangeOnlyTheFirst) {
    cmStep* first = owned(1);
    cmStep* second = owned(2);
    auto parms = request(ACCOUNT_NO, {S("a9")}, {first->id().data(), second->id().data()});
    EXPECT_EQ(ask("nobody", *parms).reply, 0);
    auto account = [](cmStep* s) { return std::string(s->stepVars().account().data()); };
    EXPECT_EQ(read<std::string>(first, account), "a9");
    EXPECT_NE(read<std::string>(second, account), "a9");
    auto order = nextOrder();
    ASSERT_NE(order, nullptr);
    EXPECT_STREQ(order->step_list[0].data(), first->id().data());
    EXPECT_TRUE(noMoreOrders());
}

// Unknown operations get no reply; requests that name nothing to change,
// and steps that do not exist, are refused with -15.
TEST_F(ModifyJobTest, UnknownOperationsGetNoReplyAndMissingPartsAre15) {
    cmStep* step = owned(1);
    const std::string id = step->id().data();
    for (int op : {0, 19, 20, 25, 99}) {
        SCOPED_TRACE(op);
        sink.clear();
        auto parms = request(op, {S("x")}, {id});
        EXPECT_EQ(ask("root", *parms).reply, kNoReply);
        EXPECT_TRUE(served("Unknown modify command type"));
    }
    // A request in another user's name is not served: the requester is the
    // user the connection proved.
    sink.clear();
    auto claimed = request(SYSPRIO, {I(1)}, {id});
    claimed->setName("root");
    EXPECT_EQ(ask("nobody", *claimed).reply, kNoReply);
    EXPECT_TRUE(served("Error found processing Modify command"));
    struct Case {
        const char* what;
        std::vector<int> ops;
        bool value;
        std::vector<std::string> steps;
        const char* name;
    };
    const Case cases[] = {
        {"no operation", {}, true, {id}, id.c_str()},
        {"no step", {ACCOUNT_NO}, true, {}, ""},
        {"no value", {ACCOUNT_NO}, false, {id}, id.c_str()},
        {"a step that does not exist", {ACCOUNT_NO}, true, {"node1.99.0"}, "node1.99.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CvModifyParms p;
        for (int op : c.ops) p.op_list.insert(op);
        if (c.value) p.addValue(S("a9"));
        for (const std::string& s : c.steps) p.step_list.insert(string(s.c_str()));
        const Answer a = ask("nobody", p);
        EXPECT_EQ(a.reply, -1);
        EXPECT_EQ(a.codes, std::vector<int>{-15});
        EXPECT_EQ(a.names, std::vector<std::string>{c.name});
    }
    EXPECT_NE(read<std::string>(step, [](cmStep* s) { return std::string(s->stepVars().account().data()); }), "a9");
    EXPECT_TRUE(noMoreOrders());
}

// A requester at protocol 149 or below reads the codes and names only.
TEST_F(ModifyJobTest, AnOldRequesterGetsTheVectorsWithoutTexts) {
    cmStep* step = owned(1);
    for (int version : {149, 150}) {
        SCOPED_TRACE(version);
        auto parms = request(CLUSTER_OPTION, {S("scale_across")}, {step->id().data()});
        const Answer a = ask("nobody", *parms, version);
        EXPECT_EQ(a.reply, -1);
        EXPECT_EQ(a.codes, std::vector<int>{-30});
        EXPECT_EQ(a.texts_sent, version > 149);
    }
}

}  // namespace
