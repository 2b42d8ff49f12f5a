#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "config/ClassRules.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/CvMachine.h"

namespace {

class ClassRulesConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir_template[] = "/tmp/corv-classrules-XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        dir = dir_template;
    }
    void TearDown() override {
        CvConfig::clear_configuration();
        Machine::clear_machine_table();
        std::filesystem::remove_all(dir);
    }
    int load(const std::string& text, ConfigErrors& errors) {
        std::ofstream(dir + "/main") << text;
        return CvConfig::read_config((dir + "/main").c_str(), errors);
    }
    std::string dir;
};

// "name:type:method ..." of a class's preempt rule, "" when it has none.
std::string preempt_of(const char* cls) {
    const auto* rule = CvConfig::this_cluster->getPreemptclass(cls);
    std::string out;
    if (!rule) return out;
    for (const PreemptClassEntry& e : *rule)
        out += std::string(out.empty() ? "" : " ") + e.name.data() + ":" + std::to_string(e.type) + ":" +
               std::to_string(e.method);
    return out;
}

// "name:value ... / except ..." of a class's start-class rule.
std::string start_of(const char* cls) {
    const StartClassRule* rule = CvConfig::this_cluster->getCMStartclass(cls);
    std::string out;
    if (!rule) return out;
    for (const StartClassEntry& e : rule->constraints)
        out += std::string(out.empty() ? "" : " ") + e.name.data() + ":" + std::to_string(e.value);
    out += " /";
    for (const string& e : rule->exceptions) out += std::string(" ") + e.data();
    return out;
}

TEST_F(ClassRulesConfigTest, ClassStanzasGiveTheRulesTheClusterAnswers) {
    ConfigErrors errors;
    ASSERT_EQ(load("class default {\n"
                   " PREEMPT_CLASS = low:ENOUGH:vacate\n"
                   "}\n"
                   "class high {\n"
                   " PREEMPT_CLASS = low:ALL:SUSPEND, mid:enough:remove allclasses:ALL:system_hold "
                   "data_stage:ALL:USER_HOLD\n"
                   " START_CLASS = allclasses:4 low:0\n"
                   " START_CLASS_EXCEPT = small, tiny\n"
                   "}\n"
                   "class mid {\n"
                   " PREEMPT_CLASS =\n"
                   "}\n"
                   "class low {\n"
                   " START_CLASS_EXCEPT = tiny\n"
                   "}\n",
                   errors),
              1)
        << errors.text().data();
    struct Row {
        const char* cls;
        const char* preempt;
        const char* start;
    };
    const Row rows[] = {
        {"high", "low:0:0 mid:1:2 allclasses:0:3 data_stage:0:4", "allclasses:4 low:0 / small tiny"},
        {"mid", "", ""},              // an empty value gives no rule, not the default's
        {"low", "low:1:1", ""},       // inherited rule; exceptions without a constraint are no rule
        {"nostanza", "low:1:1", ""},  // a class without a stanza takes the default's
    };
    for (const Row& r : rows) {
        EXPECT_EQ(preempt_of(r.cls), r.preempt) << r.cls;
        EXPECT_EQ(start_of(r.cls), r.start) << r.cls;
    }
}

TEST_F(ClassRulesConfigTest, BadRulesAreReportedWithFileAndLine) {
    struct Case {
        const char* what;
        const char* text;
        std::vector<std::string> expected;  // "<line>: <start of message>"
    };
    const Case cases[] = {
        {"unknown type",
         "class a {\n PREEMPT_CLASS = b:SOME:SUSPEND\n}\n",
         {"2: bad value \"b:SOME:SUSPEND\" for PREEMPT_CLASS: \"b:SOME:SUSPEND\": the type is ALL or ENOUGH"}},
        {"unknown method",
         "class a {\n\n PREEMPT_CLASS = b:ALL:SUSPEND b:ALL:KILL\n}\n",
         {"3: bad value \"b:ALL:SUSPEND b:ALL:KILL\" for PREEMPT_CLASS: \"b:ALL:KILL\": the method is"}},
        {"missing field",
         "class a {\n PREEMPT_CLASS = b:ALL\n START_CLASS = b\n}\n",
         {"2: bad value \"b:ALL\" for PREEMPT_CLASS: \"b:ALL\" is not class:TYPE:METHOD",
          "3: bad value \"b\" for START_CLASS: \"b\" is not class:limit"}},
        {"empty class name", "class a {\n PREEMPT_CLASS = :ALL:VACATE\n}\n", {"2: bad value \":ALL:VACATE\""}},
        {"limits",
         "class a {\n START_CLASS = b:-1\n}\nclass c {\n START_CLASS = b:x\n}\nclass d {\n"
         " START_CLASS = b:99999999999\n}\n",
         {"2: bad value \"b:-1\" for START_CLASS: \"b:-1\": the limit is a non-negative integer",
          "5: bad value \"b:x\" for START_CLASS", "8: bad value \"b:99999999999\" for START_CLASS"}},
        {"a bad default is reported once, where it is given",
         "class default {\n PREEMPT_CLASS = b:ALL:NONE\n}\nclass a {\n}\nclass c {\n}\n",
         {"2: bad value \"b:ALL:NONE\" for PREEMPT_CLASS"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConfigErrors errors;
        EXPECT_EQ(load(c.text, errors), 0);
        ASSERT_EQ(errors.count(), static_cast<int>(c.expected.size())) << errors.text().data();
        for (int i = 0; i < errors.count(); ++i) {
            const std::string message = errors[i].data();
            const std::string expected = dir + "/main:" + c.expected[i];
            EXPECT_EQ(message.compare(0, expected.size(), expected), 0) << message;
        }
    }
}

StartClassRule start_rule(const std::vector<std::pair<const char*, int>>& limits) {
    StartClassRule rule;
    for (const auto& [name, value] : limits) rule.constraints.push_back(StartClassEntry{string(name), value});
    return rule;
}

// The cluster-wide start rule, kept by address, answers as the look-up of
// "allclasses" does while the class rules are set and set again: before
// there are any, from the default stanza's, from its own stanza's (also
// once it has no constraint, and after many classes were added behind it).
TEST(ClassRulesTest, TheAllClassesRuleAnswersAsItsLookUpWhileRulesAreSetAgain) {
    CvCluster cluster;
    struct Step {
        const char* what;
        const char* cls;   // null: nothing set
        std::vector<std::pair<const char*, int>> limits;
        int expected_first_limit;   // -1: no rule
    };
    const Step steps[] = {
        {"no rules yet", nullptr, {}, -1},
        {"a class of its own", "high", {{"low", 1}}, -1},
        {"the default stanza", "default", {{"low", 2}}, 2},
        {"an allclasses stanza", "allclasses", {{"mid", 3}}, 3},
        {"the stanza set again", "allclasses", {{"mid", 4}, {"low", 5}}, 4},
        {"the default set again", "default", {{"low", 6}}, 4},
        {"without a constraint", "allclasses", {}, -1},
        {"a constraint again", "allclasses", {{"mid", 7}}, 7},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.cls) cluster.set_class_rules(s.cls, {}, start_rule(s.limits));
        const StartClassRule* kept = cluster.getAllClassesStartclass();
        EXPECT_EQ(kept, cluster.getCMStartclass("allclasses"));
        if (s.expected_first_limit < 0) {
            EXPECT_EQ(kept, nullptr);
        } else {
            ASSERT_NE(kept, nullptr);
            EXPECT_EQ(kept->constraints.front().value, s.expected_first_limit);
        }
    }
    // Many more classes: the table grows around the kept entry.
    for (int i = 0; i < 500; ++i) cluster.set_class_rules(("c" + std::to_string(i)).c_str(), {}, start_rule({{"x", i}}));
    ASSERT_NE(cluster.getAllClassesStartclass(), nullptr);
    EXPECT_EQ(cluster.getAllClassesStartclass(), cluster.getCMStartclass("allclasses"));
    EXPECT_EQ(cluster.getAllClassesStartclass()->constraints.front().value, 7);
}

// A configuration read again answers from its own stanzas: the rule of an
// "allclasses" stanza the new one no longer has is gone with it.
TEST_F(ClassRulesConfigTest, AReadConfigurationGivesItsOwnAllClassesRule) {
    struct Case {
        const char* what;
        const char* text;
        const char* start;
    };
    const Case cases[] = {
        {"an allclasses stanza", "class allclasses {\n START_CLASS = low:2\n}\nclass low {\n}\n", "low:2 /"},
        {"none", "class low {\n}\n", ""},
        {"a default only", "class default {\n START_CLASS = low:3\n}\nclass low {\n}\n", "low:3 /"},
        {"both", "class default {\n START_CLASS = low:3\n}\nclass allclasses {\n START_CLASS = low:4\n}\n", "low:4 /"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConfigErrors errors;
        ASSERT_EQ(load(c.text, errors), 1) << errors.text().data();
        const StartClassRule* kept = CvConfig::this_cluster->getAllClassesStartclass();
        EXPECT_EQ(kept, CvConfig::this_cluster->getCMStartclass("allclasses"));
        EXPECT_EQ(start_of("allclasses"), c.start);
    }
}

}  // namespace
