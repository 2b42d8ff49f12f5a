/*
 * Exercises ScanSteps on a job of four steps: widening a selection to related steps, processing
 * it, and forwarding a command for a distributed step to another cluster. ScanSteps drives the
 * work and calls back into Filter, which refuses chosen ids and records what gets processed.
 * Because an entry in a selection stands for one reference, the tests compare reference counts
 * before and after. The forwarding tests put small shell scripts where the commands are looked up
 * and judge the outcome by a file, the log and the step's state.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "JobsFixture.h"
#include "steps/ScanSteps.h"
#include "config/CvMCluster.h"
#include "job/StepVars.h"

namespace {

// A file that does not exist reads as an empty string, so a script that never ran shows up as a
// failed comparison.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class Filter : public ScanSteps {
public:
    int check_step(cmStep* step) override {
        asked.push_back(step->id().data());
        return refused.count(step->id().data()) ? 0 : 1;
    }
    void process_step(cmStep* step) override { processed.push_back(step->id().data()); }
    std::set<std::string> refused;
    std::vector<std::string> asked, processed;
};

class ScanStepsTest : public JobsFixture {
protected:
    void SetUp() override {
        JobsFixture::SetUp();
        startWith("");
        job = newJob(1, 4);   // steps 0-2 coscheduled, 3 not
        for (int i = 0; i < 3; ++i) stepOf(job, i)->stepVars().setFlag(STEPVARS_FLAG_COSCHEDULE, true);
    }
    // A selection of the job's steps `which`, each with a reference.
    Vector<cmStep*> select(std::initializer_list<int> which) {
        Vector<cmStep*> v;
        for (int i : which) {
            stepOf(job, i)->get_ref("test");
            v.insert(stepOf(job, i));
        }
        return v;
    }
    static std::vector<std::string> ids(Vector<cmStep*>& v) {
        std::vector<std::string> out;
        for (int i = 0; i < v.size(); ++i) out.push_back(v[i]->id().data());
        return out;
    }
    // Reference counts indexed by step number, for comparing the whole job at once.
    std::vector<int> refs() {
        std::vector<int> r;
        for (int i = 0; i < 4; ++i) r.push_back(stepOf(job, i)->display_ref());
        return r;
    }
    static void release(Vector<cmStep*>& v) {
        for (int i = 0; i < v.size(); ++i) v[i]->rel_ref("test");
    }
    cmJob* job = nullptr;
};

// Each case: the selection, the steps the filter refuses, and the
// selection afterwards. Every entry afterwards holds exactly one reference.
TEST_F(ScanStepsTest, CoscheduleWideningBringsEachWholeSetInOnceOrNotAtAll) {
    const struct {
        const char* name;
        std::initializer_list<int> selected;
        std::set<std::string> refused;
        std::vector<std::string> after;
    } cases[] = {
        {"no coscheduled step", {3}, {}, {"node1.1.3"}},
        {"one member", {1}, {}, {"node1.1.0", "node1.1.1", "node1.1.2"}},
        {"two members", {3, 2, 0}, {}, {"node1.1.3", "node1.1.0", "node1.1.1", "node1.1.2"}},
        {"a member refused", {1, 3}, {"node1.1.2"}, {"node1.1.3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before select adds its references, so the counts must come back to exactly these
        // once the selection is released.
        const std::vector<int> before = refs();
        Filter f;
        f.refused = c.refused;
        Vector<cmStep*> v = select(c.selected);
        cmStep* first = v[0];
        f.check_for_coschedule_steps(&v);
        EXPECT_EQ(ids(v), c.after);
        // When a lone step goes in and a lone step comes out, it must be the same object, not just
        // one with an equal id.
        if (c.after.size() == 1 && c.selected.size() == 1) {
            EXPECT_EQ(v[0], first);
        }
        std::vector<int> expected = before;
        // The last character of the id is the step number, which works because the job has fewer
        // than ten steps. In the refused case steps 1 and 3 go in and only 3 stays, so the
        // expected counts rise by one for step 3 alone: the reference held for step 1 must have
        // been given back.
        for (int i = 0; i < v.size(); ++i) expected[static_cast<size_t>(v[i]->id().data()[v[i]->id().length() - 1] - '0')] += 1;
        EXPECT_EQ(refs(), expected);
        release(v);
        EXPECT_EQ(refs(), before);
    }
}

// Only step 2 is marked at the start and the selection is out of order, yet the result is in step
// order, each step once, with the mark set on all four.
TEST_F(ScanStepsTest, RecurringWideningBringsTheWholeJobInMarkedRecurring) {
    stepOf(job, 2)->setRecurring(1);
    Filter f;
    Vector<cmStep*> v = select({2, 0});
    f.check_for_recurring_steps(&v);
    EXPECT_EQ(ids(v), (std::vector<std::string>{"node1.1.0", "node1.1.1", "node1.1.2", "node1.1.3"}));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(stepOf(job, i)->recurring(), 1) << i;
    release(v);
}

TEST_F(ScanStepsTest, ProcessingSkipsTerminatedStepsButReleasesEveryReference) {
    stepOf(job, 1)->state(Step::STATE_TERMINATED);
    const std::vector<int> before = refs();
    Filter f;
    f.refused = {"node1.1.2"};
    Vector<cmStep*> v = select({0, 1, 2, 3});
    // Step 1 is terminated and step 2 is refused, leaving 0 and 3 to process. The call gives back
    // the references of skipped entries too, so there is no release(v) here; adding one would drop
    // each reference twice.
    f.process_step_list(&v);
    EXPECT_EQ(f.processed, (std::vector<std::string>{"node1.1.0", "node1.1.3"}));
    EXPECT_EQ(refs(), before);
}

TEST_F(ScanStepsTest, TheCollectorLogsAMissingArgumentAndAddsNothing) {
    Filter f;
    Vector<cmStep*> v;
    // Each call lacks a different argument, hence two log lines.
    ScanSteps::update_step_list(nullptr, &v, &f);
    ScanSteps::update_step_list(stepOf(job, 0), nullptr, &f);
    EXPECT_EQ(v.size(), 0);
    EXPECT_EQ(sink.count("Invalid entry to update_step_list"), 2);
}

// A distributed step on a local cluster of a scale-across multicluster:
// the command goes to the main cluster through RELEASEDIR/bin, and the step
// is left as it is.
class ScaleAcrossForwardTest : public ScanStepsTest {
protected:
    void SetUp() override {
        ScanStepsTest::SetUp();
        mkdir((dir + "/bin").c_str(), 0755);
        // Step 3 is the one outside the coscheduled set. It is set running so that a local cancel
        // or hold would show as a change of state.
        step = stepOf(job, 3);
        step->stepVars().setFlag(STEPVARS_FLAG_DISTRIBUTE, true);
        step->state(Step::STATE_RUNNING);
    }
    void TearDown() override {
        CvMCluster::clearClusters();
        // The timeout is static and one case lowers it to 200 ms, so it is put back here for the
        // tests that follow.
        ScanSteps::forward_timeout_ms = 60000;
        ScanStepsTest::TearDown();
    }
    // Makes east the local cluster and west the main one, which is why the forwarded command
    // carries "-X west". A failed ASSERT leaves this helper only, not the test that called it.
    void configure(const std::string& releasedir) {
        ConfigErrors errors;
        const std::string text = "RELEASEDIR = " + releasedir +
                                 "\ncluster east {\n LOCAL = true\n ALLOW_SCALE_ACROSS_JOBS = true\n}\n"
                                 "cluster west {\n MAIN_SCALE_ACROSS_CLUSTER = true\n}\n";
        ASSERT_TRUE(CvConfig::read_config_text(text.c_str(), "sa", errors)) << errors.text().data();
    }
    void program(const char* name, const std::string& body) {
        const std::string path = dir + "/bin/" + name;
        // The temporary stream closes at the end of this statement, so the script is completely
        // written before it is made executable and run.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0755);
    }
    cmStep* step = nullptr;
};

TEST_F(ScaleAcrossForwardTest, TheCommandRunsWithTheMainClusterAndTheStepIdAndTheStepIsNotTouched) {
    configure(dir);
    program("cvcancel", "echo \"$@\" > " + dir + "/args\nexit 0");
    Filter f;
    string user("ann");
    // The argument file is read straight after this call, so the call has to wait for the program
    // to end.
    f.terminate_step(step, &user, "cvcancel");
    EXPECT_EQ(readAll(dir + "/args"), "-X west node1.1.3\n");
    EXPECT_EQ(step->state(), Step::STATE_RUNNING);
    EXPECT_TRUE(logged("SA: Generated cmd is " + dir + "/bin/cvcancel -X west node1.1.3"));
    EXPECT_FALSE(logged("has not been sent"));
}

TEST_F(ScaleAcrossForwardTest, AForwardThatFailsOrCannotRunIsOnlyLogged) {
    const struct {
        const char* name;
        std::string releasedir;
        const char* body;   // null: no program
        int timeout_ms;
        const char* line;
    } cases[] = {
        {"non-zero status", dir, "exit 3", 60000, "SA: cvhold command has not been sent to the main central manager."},
        {"missing program", dir, nullptr, 60000, "SA: the cvhold command cannot be started"},
        {"overstays", dir, "exec sleep 30", 200, "SA: the cvhold command did not end within 200 ms; it is killed."},
        {"empty RELEASEDIR", "", "exit 0", 60000, "RELEASEDIR is empty."},
        {"relative RELEASEDIR", "rel", "exit 0", 60000, "is not absolute or the command or step id is not plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without clearing the log, a line left by an earlier case could satisfy this one.
        sink.clear();
        // Removes the script of the previous case; otherwise the "missing program" case would find
        // and run the one that exits with 3. In the "overstays" script, exec turns the shell
        // itself into sleep, so killing that one process leaves no sleeping child behind.
        unlink((dir + "/bin/cvhold").c_str());
        if (c.body) program("cvhold", c.body);
        configure(c.releasedir);
        ScanSteps::forward_timeout_ms = c.timeout_ms;
        Filter f;
        EXPECT_FALSE(f.process_scale_across_step(step, "cvhold"));
        EXPECT_TRUE(logged(c.line)) << sink.text();
        EXPECT_EQ(step->state(), Step::STATE_RUNNING);
        CvMCluster::clearClusters();
    }
}

}  // namespace
