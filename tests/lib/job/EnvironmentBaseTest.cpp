/*
 * Checks how EnvironmentBase joins its sources into one null-terminated array of NAME=value
 * strings. Both tests fill an environment, then read it back through merged(), which copies the
 * entries out.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "job/EnvironmentBase.h"
#include "job/Job.h"
#include "job/JobCommandFile.h"
#include "job/JobStep.h"

namespace {

std::vector<std::string> merged(EnvironmentBase& env) {
    char** array = env.getTaskEnv();
    std::vector<std::string> out;
    for (char** p = array; *p; ++p) out.push_back(*p);
    // Just the pointer array is deleted here. The entries were copied into std::string first, so
    // the result does not depend on env.
    delete[] array;
    return out;
}

// The merged array: the step environment, then the user variables, then the
// prolog variables, duplicates kept; a null user variable is ignored.
TEST(EnvironmentBaseTest, MergesInTheFormatsOrder) {
    Vector<string> errors;
    Job* job = cv_parse_string("#@ job_name = j\n#@ executable = /bin/true\n#@ queue\n", errors);
    ASSERT_NE(job, nullptr);
    UiLink<JobStep>* link = nullptr;
    JobStep* step = job->getFirstJobStep(link);
    // The id has to be set before initPrologEnv() runs, as that call is expected to yield
    // CORV_STEP_ID=h.1.0 below.
    step->id(string("h.1.0"));
    Vector<string> own;
    own.insert(string("CORV_STEP_ID=old"));
    EnvironmentBase env;
    env.initEnv(&own);
    EXPECT_EQ(env.initPrologEnv(step), 0);
    string var("CORV_TOTAL_TASKS=1");
    env.addUserVar(&var);
    env.addUserVar(nullptr);
    const std::vector<std::string> all = merged(env);
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[0], "CORV_STEP_ID=old");
    EXPECT_EQ(all[1], "CORV_TOTAL_TASKS=1");
    EXPECT_EQ(all[2], "IVRO_RM_BATCH=yes");
    EXPECT_NE(std::find(all.begin(), all.end(), "CORV_STEP_ID=h.1.0"), all.end());
    EXPECT_NE(std::find(all.begin(), all.end(), "CORV_STEP_ACCT="), all.end());   // empty values stay
    job->rel_ref(__PRETTY_FUNCTION__);
}

TEST(EnvironmentBaseTest, ProcessorListHoldsAtMost128Hosts) {
    struct Case {
        int hosts;
        bool listed;
    } cases[] = {{0, true}, {2, true}, {128, true}, {129, false}};
    // The vector takes this same pointer for each host, so the expected text is plain repetition
    // with a trailing blank: two hosts give "CORV_PROCESSOR_LIST=n1 n1 ". With no hosts the entry
    // is still made, with an empty value.
    char name[] = "n1";
    for (const Case& c : cases) {
        Vector<char*> hosts;
        for (int i = 0; i < c.hosts; ++i) hosts.insert(name);
        EnvironmentBase env;
        env.initResourceList(nullptr, hosts);
        const std::vector<std::string> all = merged(env);
        ASSERT_EQ(all.size(), c.listed ? 1u : 0u) << c.hosts;
        if (!c.listed) continue;
        std::string expected = "CORV_PROCESSOR_LIST=";
        for (int i = 0; i < c.hosts; ++i) expected += "n1 ";
        EXPECT_EQ(all[0], expected);
    }
}

}  // namespace
