// The failover of one manager as a machine over (time, event): scenario
// tables run for each of the three protocols (central manager, resource
// manager, region manager). Times are seconds from the first start-up; the
// configured heartbeat interval is 60 s with 2 retries, so a machine counts
// as down after 120 s of silence.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FailoverMachine.h"

namespace {

using Actions = FailoverMachine::Actions;

constexpr int kInterval = 60;
constexpr int kRetries = 2;

// One action as a short word: "start", "record:cm2", "heartbeat:cm3", ...
std::string word(const FailoverAction& a) {
    switch (a.kind) {
        case FailoverAction::REMOVE_RECORD: return "remove";
        case FailoverAction::WRITE_RECORD: return "record:" + a.host;
        case FailoverAction::START_MANAGER: return "start";
        case FailoverAction::STOP_MANAGER: return "stop";
        case FailoverAction::RESTART_MANAGER: return "restart";
        case FailoverAction::SEND_HEARTBEAT: return "heartbeat:" + a.host;
        case FailoverAction::SEND_REQUEST: return "request:" + a.host;
        case FailoverAction::SEND_RETIRING: return "retiring:" + a.host;
        case FailoverAction::SEND_NOTICE: return "notice:" + a.host + "=" + a.text;
        case FailoverAction::TELL_LOCAL: return "local";
        case FailoverAction::FORWARD_NOTICE: return "forward:" + a.text;
        case FailoverAction::SET_PERIOD: return "period:" + std::to_string(a.number);
        case FailoverAction::ERROR_LOG: return "errlog";
        case FailoverAction::MAIL: return "mail:" + std::to_string(a.number);
        case FailoverAction::MAIL_INFORMATION: return "info-mail:" + std::to_string(a.number);
        case FailoverAction::RAS_DOWN: return "ras:" + a.host;
    }
    return "?";
}

std::vector<std::string> words(const Actions& actions) {
    std::vector<std::string> out;
    for (const FailoverAction& a : actions) out.push_back(word(a));
    return out;
}

// The expected words of a step; a word ending in "*" belongs to a protocol
// that passes notices on (forward) or error-logs its return to stand-by
// (errlog*), and is dropped for the others.
std::vector<std::string> expected(const std::vector<std::string>& spec, const FailoverProtocol& p) {
    std::vector<std::string> out;
    for (const std::string& w : spec) {
        if (w.back() != '*') {
            out.push_back(w);
            continue;
        }
        const std::string bare = w.substr(0, w.size() - 1);
        const bool forward = bare.rfind("forward", 0) == 0;
        if ((forward && p.forwards_notices) || (!forward && p.error_logs_return)) out.push_back(bare);
    }
    return out;
}

enum Event { INIT, INIT_UNABLE, TICK, HEARTBEAT, NOTICE, TIMEOUT, TIMEOUT_RUNNING, REQUEST, RETIRING, RECONFIG };

struct Step {
    time_t at;
    Event event;
    std::string arg;  // the sender, the named manager, or this machine for INIT
    std::vector<std::string> actions;
    int state;   // after the step
    int active;  // the active index after the step
};

struct Scenario {
    const char* name;
    std::vector<std::string> list;
    std::vector<Step> steps;
};

Actions run(FailoverMachine& m, const std::vector<std::string>& list, const Step& s) {
    switch (s.event) {
        case INIT: return m.init(list, s.arg, true, s.at, kInterval, kRetries);
        case INIT_UNABLE: return m.init(list, s.arg, false, s.at, kInterval, kRetries);
        case TICK: return m.tick(s.at);
        case HEARTBEAT: return m.heartbeat(s.arg, s.at);
        case NOTICE: return m.notice(s.arg, s.at);
        case TIMEOUT: return m.timeoutReport(s.arg, false);
        case TIMEOUT_RUNNING: return m.timeoutReport(s.arg, true);
        case REQUEST: return m.request(s.arg);
        case RETIRING: return m.retiring(s.arg, s.at);
        case RECONFIG: return m.reconfigure(s.at);
    }
    return {};
}

const std::vector<std::string> kThree{"cm1", "cm2", "cm3"};

// clang-format off
const std::vector<Scenario> kScenarios{
    {"a single-name list: the primary is active and heartbeats nobody", {"cm1"}, {
        {0, INIT, "cm1", {"remove", "period:60"}, 2, 0},
        {60, TICK, "", {}, 2, 0},
        {120, TICK, "", {}, 2, 0},
    }},
    {"primary silent: position 1 takes over after one time-out", kThree, {
        {0, INIT, "cm2", {"remove", "period:120"}, 1, 0},
        {60, TICK, "", {}, 1, 0},
        {120, TICK, "", {"errlog", "start", "record:cm2", "period:60", "heartbeat:cm3", "mail:20", "ras:cm1",
                         "heartbeat:cm3"}, 2, 1},
        {180, TICK, "", {"heartbeat:cm3"}, 2, 1},
    }},
    {"primary silent: position 2 moves its index to 1 and stays in stand-by", kThree, {
        {0, INIT, "cm3", {"remove", "period:120"}, 1, 0},
        {120, TICK, "", {}, 1, 1},
        // Position 1's first heartbeat after its take-over revives it.
        {121, HEARTBEAT, "cm2", {"record:cm2", "local", "forward:cm2*"}, 1, 1},
        {181, HEARTBEAT, "cm2", {}, 1, 1},
        {240, TICK, "", {}, 1, 1},
        {241, HEARTBEAT, "cm2", {}, 1, 1},
        {360, TICK, "", {}, 1, 1},
    }},
    {"positions 0 and 1 down: position 2 takes over on its second check, naming position 1", kThree, {
        {0, INIT, "cm3", {"remove", "period:120"}, 1, 0},
        {120, TICK, "", {}, 1, 1},
        {240, TICK, "", {"errlog", "start", "record:cm3", "period:60", "mail:20", "ras:cm2"}, 2, 2},
    }},
    {"the primary returns: the active alternate yields to it", kThree, {
        {0, INIT, "cm2", {"remove", "period:120"}, 1, 0},
        {120, TICK, "", {"errlog", "start", "record:cm2", "period:60", "heartbeat:cm3", "mail:20", "ras:cm1",
                         "heartbeat:cm3"}, 2, 1},
        {300, HEARTBEAT, "cm1", {"errlog*", "retiring:cm1", "stop", "period:120", "info-mail:20", "record:cm1",
                                 "local", "forward:cm1*"}, 1, 0},
        {360, HEARTBEAT, "cm1", {}, 1, 0},
        {420, HEARTBEAT, "cm1", {}, 1, 0},
        {480, TICK, "", {}, 1, 0},
    }},
    {"the returned primary restarts its manager only after one heartbeat interval active", kThree, {
        {290, INIT, "cm1", {"remove", "period:60"}, 2, 0},
        {300, RETIRING, "cm2", {}, 2, 0},
        {350, RETIRING, "cm2", {}, 2, 0},
        {351, RETIRING, "cm2", {"restart"}, 2, 0},
    }},
    {"two actives: the lower one steps down at the higher one's heartbeat", kThree, {
        {0, INIT, "cm3", {"remove", "period:120"}, 1, 0},
        {120, TICK, "", {}, 1, 1},
        {240, TICK, "", {"errlog", "start", "record:cm3", "period:60", "mail:20", "ras:cm2"}, 2, 2},
        {250, HEARTBEAT, "cm2", {"errlog*", "retiring:cm2", "stop", "period:120", "info-mail:20", "record:cm2",
                                 "local", "forward:cm2*"}, 1, 1},
    }},
    {"the higher one never steps down for a lower one", kThree, {
        {0, INIT, "cm2", {"remove", "period:120"}, 1, 0},
        {120, TICK, "", {"errlog", "start", "record:cm2", "period:60", "heartbeat:cm3", "mail:20", "ras:cm1",
                         "heartbeat:cm3"}, 2, 1},
        {130, NOTICE, "cm3", {}, 2, 1},
        {131, HEARTBEAT, "cm3", {}, 2, 1},
    }},
    {"a higher alternate's master restarts while a lower one is active", kThree, {
        {500, INIT, "cm2", {"remove", "period:120"}, 1, 0},
        {620, TICK, "", {"errlog", "start", "record:cm2", "period:60", "heartbeat:cm3", "mail:20", "ras:cm1",
                         "heartbeat:cm3"}, 2, 1},
        // The lower one yields with a retiring notice that comes too soon
        // for a restart.
        {621, RETIRING, "cm3", {}, 2, 1},
    }},
    {"notices naming this machine or a lower one are ignored on an alternate", kThree, {
        {0, INIT, "cm2", {"remove", "period:120"}, 1, 0},
        {10, NOTICE, "cm2", {}, 1, 0},
        {11, NOTICE, "cm3", {}, 1, 0},
        {12, NOTICE, "elsewhere", {"record:elsewhere", "local", "forward:elsewhere*"}, 1, 0},
        {13, NOTICE, "cm1", {"record:cm1", "local", "forward:cm1*"}, 1, 0},
    }},
    {"a stand-by alternate watching a lower machine turns to a higher one that announces itself", kThree, {
        {0, INIT, "cm3", {"remove", "period:120"}, 1, 0},
        {120, TICK, "", {}, 1, 1},
        {130, NOTICE, "cm1", {"record:cm1", "local", "forward:cm1*"}, 1, 0},
    }},
    {"the primary ignores every notice", kThree, {
        {0, INIT, "cm1", {"remove", "period:60"}, 2, 0},
        {10, NOTICE, "cm2", {}, 2, 0},
        {11, NOTICE, "elsewhere", {}, 2, 0},
        {60, TICK, "", {"heartbeat:cm2", "heartbeat:cm3"}, 2, 0},
    }},
    {"a machine outside the list records and relays every notice", kThree, {
        {0, INIT, "other", {"remove"}, 0, 0},
        {10, NOTICE, "cm3", {"record:cm3", "local", "forward:cm3*"}, 0, 0},
        {120, TICK, "", {}, 0, 0},
        {130, REQUEST, "cm2", {}, 0, 0},
    }},
    {"timeout reports: another host, the known one in stand-by, the known one while active", kThree, {
        {0, INIT, "cm2", {"remove", "period:120"}, 1, 0},
        {10, TIMEOUT, "cm9", {"local"}, 1, 0},
        {11, TIMEOUT, "cm1", {"request:cm1", "request:cm2", "request:cm3"}, 1, 0},
        {120, TICK, "", {"errlog", "start", "record:cm2", "period:60", "heartbeat:cm3", "mail:20", "ras:cm1",
                         "heartbeat:cm3"}, 2, 1},
        {130, TIMEOUT_RUNNING, "cm2", {"mail:0"}, 2, 1},
        {131, TIMEOUT, "cm2", {"request:cm1", "request:cm2", "request:cm3"}, 2, 1},
        {132, TIMEOUT_RUNNING, "cm1", {"local"}, 2, 1},
    }},
    {"requests and retiring notices to a master that is not active", kThree, {
        {0, INIT, "cm2", {"remove", "period:120"}, 1, 0},
        {10, REQUEST, "cm3", {}, 1, 0},
        {500, RETIRING, "cm3", {}, 1, 0},
        {560, TICK, "", {"errlog", "start", "record:cm2", "period:60", "heartbeat:cm3", "mail:20", "ras:cm1",
                         "heartbeat:cm3"}, 2, 1},
        {570, REQUEST, "cm3", {"notice:cm3=cm2"}, 2, 1},
    }},
    {"reconfiguration returns an active alternate to stand-by, yielding to the primary", kThree, {
        {0, INIT, "cm2", {"remove", "period:120"}, 1, 0},
        {120, TICK, "", {"errlog", "start", "record:cm2", "period:60", "heartbeat:cm3", "mail:20", "ras:cm1",
                         "heartbeat:cm3"}, 2, 1},
        {130, RECONFIG, "", {"errlog*", "retiring:cm1", "stop", "period:120", "info-mail:20"}, 1, 0},
        {131, RECONFIG, "", {}, 1, 0},
    }},
    {"an alternate that cannot run the manager takes no part", kThree, {
        {0, INIT_UNABLE, "cm2", {"remove", "errlog", "mail:5"}, 0, 0},
        {200, TICK, "", {}, 0, 0},
        {210, NOTICE, "cm3", {"record:cm3", "local", "forward:cm3*"}, 0, 0},
    }},
    {"a primary listed twice keeps position 0 and heartbeats every alternate", {"cm1", "cm2", "cm1", "cm3"}, {
        {0, INIT, "cm1", {"remove", "period:60"}, 2, 0},
        {60, TICK, "", {"heartbeat:cm2", "heartbeat:cm1", "heartbeat:cm3"}, 2, 0},
    }},
    {"an alternate listed twice takes its first position", {"cm1", "cm2", "cm3", "cm2"}, {
        {0, INIT, "cm2", {"remove", "period:120"}, 1, 0},
        {10, NOTICE, "cm3", {}, 1, 0},
        {120, TICK, "", {"errlog", "start", "record:cm2", "period:60", "heartbeat:cm3", "heartbeat:cm2",
                         "mail:20", "ras:cm1", "heartbeat:cm3", "heartbeat:cm2"}, 2, 1},
    }},
};
// clang-format on

class FailoverScenarios : public ::testing::TestWithParam<const FailoverProtocol*> {};

TEST_P(FailoverScenarios, EachStepGivesItsActionsAndState) {
    const FailoverProtocol& protocol = *GetParam();
    for (const Scenario& sc : kScenarios) {
        FailoverMachine m(protocol);
        for (size_t i = 0; i < sc.steps.size(); ++i) {
            const Step& s = sc.steps[i];
            SCOPED_TRACE(std::string(sc.name) + ", step " + std::to_string(i + 1));
            EXPECT_EQ(words(run(m, sc.list, s)), expected(s.actions, protocol));
            EXPECT_EQ(m.state(), s.state);
            EXPECT_EQ(m.activeIndex(), s.active);
        }
    }
}

TEST_P(FailoverScenarios, RolesSetTheirOwnMachineTypeBits) {
    const FailoverProtocol& p = *GetParam();
    struct Case {
        const char* self;
        bool can_serve;
        int bits;
        bool runs_here;
        int my_index;
    };
    const Case cases[] = {
        {"cm1", true, p.primary_bit, true, 0},
        {"CM1", true, p.primary_bit, true, 0},
        {"cm3", true, p.alternate_bit, false, 2},
        {"cm3", false, 0, false, 2},
        {"other", true, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.self);
        FailoverMachine m(p);
        m.init(kThree, c.self, c.can_serve, 0, kInterval, kRetries);
        EXPECT_EQ(m.machineType(), c.bits);
        EXPECT_EQ(m.runsHere(), c.runs_here);
        EXPECT_EQ(m.myIndex(), c.my_index);
        EXPECT_EQ(m.lastKnown(), "cm1");
    }
}

// A region whose definition went at a reconfiguration leaves no role and no
// list behind: the master takes no part any more.
TEST_P(FailoverScenarios, LeavingClearsTheRoleAndTheList) {
    FailoverMachine m(*GetParam());
    m.init(kThree, "cm1", true, 0, kInterval, kRetries);
    EXPECT_EQ(words(m.leave(10)), (std::vector<std::string>{"remove", "period:0"}));
    EXPECT_EQ(m.state(), FailoverMachine::NOT_TAKING_PART);
    EXPECT_FALSE(m.runsHere());
    EXPECT_EQ(m.machineType(), 0);
    EXPECT_TRUE(m.entries().empty());
    EXPECT_TRUE(words(m.tick(100)).empty());
    EXPECT_TRUE(words(m.heartbeat("cm1", 100)).empty());
}

INSTANTIATE_TEST_SUITE_P(Protocols, FailoverScenarios,
                         ::testing::Values(&central_manager_protocol(), &resource_manager_protocol(),
                                           &region_manager_protocol()),
                         [](const auto& info) { return std::string(info.param->short_name); });

TEST(FailoverTiming, HeartbeatAndTimeoutFromTheConfiguredValues) {
    struct Case {
        int interval, retries, heartbeat, timeout;
    };
    const Case cases[] = {{0, 0, 300, 1800}, {60, 5, 60, 300}, {-3, 2, 300, 600}, {10, 0, 10, 60}, {1, 1, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.interval) + "/" + std::to_string(c.retries));
        EXPECT_EQ(FailoverMachine::heartbeatFor(c.interval), c.heartbeat);
        EXPECT_EQ(FailoverMachine::timeoutFor(c.interval, c.retries), c.timeout);
        FailoverMachine primary(central_manager_protocol()), alternate(central_manager_protocol());
        primary.init(kThree, "cm1", true, 0, c.interval, c.retries);
        alternate.init(kThree, "cm2", true, 0, c.interval, c.retries);
        EXPECT_EQ(primary.period(), c.heartbeat);
        EXPECT_EQ(alternate.period(), c.timeout);
    }
}

// The protocols of one master do not influence each other: an alternate
// central manager that is the primary resource manager runs both.
TEST(FailoverProtocols, CentralManagerAlternateThatIsThePrimaryResourceManager) {
    FailoverMachine cm(central_manager_protocol()), resd(resource_manager_protocol());
    cm.init({"cm1", "cm2"}, "cm2", true, 0, kInterval, kRetries);
    resd.init({"cm2", "cm1"}, "cm2", true, 0, kInterval, kRetries);
    EXPECT_EQ(cm.state(), FailoverMachine::STAND_BY);
    EXPECT_EQ(resd.state(), FailoverMachine::ACTIVE);
    EXPECT_EQ(cm.period(), 120);
    EXPECT_EQ(resd.period(), 60);
    EXPECT_EQ(cm.machineType() | resd.machineType(), 0x40 | 0x800);
    EXPECT_EQ(words(resd.tick(60)), (std::vector<std::string>{"heartbeat:cm1"}));
    EXPECT_TRUE(words(cm.tick(60)).empty());
}

// Names are compared as the master compares machines, not as strings.
TEST(FailoverProtocols, NamesMatchThroughTheMachineComparison) {
    FailoverMachine m(central_manager_protocol(), [](const std::string& a, const std::string& b) {
        return a.substr(0, a.find('.')) == b.substr(0, b.find('.'));
    });
    m.init({"cm1.example", "cm2.example"}, "cm2", true, 0, kInterval, kRetries);
    EXPECT_EQ(m.myIndex(), 1);
    m.tick(120);
    ASSERT_EQ(m.state(), FailoverMachine::ACTIVE);
    const Actions back = m.heartbeat("cm1", 130);
    ASSERT_FALSE(back.empty());
    EXPECT_EQ(m.state(), FailoverMachine::STAND_BY);
    EXPECT_EQ(words(back)[1], "retiring:cm1.example");
}

}  // namespace
