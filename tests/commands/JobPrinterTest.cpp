/*
 * Compares the text written by the job print functions with literal lines. Job command text
 * becomes a Job in parse(), a print function writes it to memory through printed(), and has_line()
 * looks for whole lines in the result. Some tests first change the parsed job or its step to reach
 * a special state. The job is released after its text is captured, because steps and their
 * variables are reached through it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Submit_cmd_print.h"
#include "job/AdapterReq.h"
#include "job/Job.h"
#include "job/JobCommandFile.h"
#include "job/JobStep.h"

namespace {

// What a printer operation writes, through a memory stream.
template <class F>
std::string printed(F print) {
    char* text = nullptr;
    size_t size = 0;
    // open_memstream() sets text and size when the stream is flushed or closed, so fclose() has to
    // come before the string is built. The buffer is malloc memory owned by the caller.
    FILE* out = open_memstream(&text, &size);
    print(out);
    fclose(out);
    std::string s(text, size);
    free(text);
    return s;
}

Job* parse(const char* text) {
    Vector<string> errors;
    Job* job = cv_parse_string(text, errors);
    // gtest's ASSERT macros cannot be used in a function that returns a value, so a failed parse
    // is reported here and null still goes back; callers test the pointer before using it.
    EXPECT_NE(job, nullptr) << (errors.size() ? errors[0].data() : "");
    return job;
}

bool has_line(const std::string& text, const std::string& line) {
    // The newline put in front lets the first line match too. Whole lines are compared, so ":1"
    // does not match a line that ends in ":12".
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(JobPrinterTest, JobWithoutStepsPrintsEmptyBlocks) {
    Job* job = new Job;
    job->get_ref(__PRETTY_FUNCTION__);
    const std::string out = printed([&](FILE* f) { print_job(job, f); });
    job->rel_ref(__PRETTY_FUNCTION__);
    EXPECT_TRUE(has_line(out, "Job::stepCount            :0")) << out;
    EXPECT_EQ(out.find("Job::Environment"), std::string::npos);
    EXPECT_EQ(out.find("StepList::jobstep"), std::string::npos);
    EXPECT_TRUE(has_line(out, "---------- print_environment ---------"));
    // The closing banner is 38 characters and a newline, 39 in all, so its last occurrence must
    // also end the output.
    EXPECT_EQ(out.rfind("---------- print_job        ----------\n"), out.size() - 39);
}

// The job's type, batch or interactive (cvrun dumps its interactive job).
TEST(JobPrinterTest, TheJobTypeIsPrintedAsTheJobHasIt) {
    for (const int type : {static_cast<int>(Job::BATCH), static_cast<int>(Job::INTERACTIVE)}) {
        SCOPED_TRACE(type);
        Job* job = parse("#@ job_name = j\n#@ queue\n");
        ASSERT_NE(job, nullptr);
        job->stepType(type);
        const std::string out = printed([&](FILE* f) { print_job(job, f); });
        job->rel_ref(__PRETTY_FUNCTION__);
        const bool batch = type == Job::BATCH;
        // The blank in "TRUE " pads it to the five characters of "FALSE"; has_line() is exact, so
        // the blank counts.
        EXPECT_TRUE(has_line(out, std::string("Job::isBatch              :") + (batch ? "TRUE " : "FALSE"))) << out;
        EXPECT_TRUE(has_line(out, std::string("Job::isInteractive        :") + (batch ? "FALSE" : "TRUE "))) << out;
    }
}

TEST(JobPrinterTest, StepFlagsAppearInOrderBetweenEmptyLines) {
    Job* job = parse("#@ job_name = j\n#@ queue\n");
    ASSERT_NE(job, nullptr);
    UiLink<JobStep>* link = nullptr;
    JobStep* step = job->getFirstJobStep(link);
    step->setFlag(Step::FLAG_IMMEDIATE | Step::FLAG_USER_HOLD);
    const std::string out = printed([&](FILE* f) { print_step(step, f); });
    // USER_HOLD is expected first although the expression above names IMMEDIATE first: the printer
    // sets the order. One search string also proves that nothing stands between the two lines.
    EXPECT_NE(out.find("\n\nStep::flags()             :USER_HOLD\nStep::flags()             :IMMEDIATE\n\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("print_adapter"), std::string::npos);
    EXPECT_TRUE(has_line(out, "Step::nodeCount           :1"));
    job->rel_ref(__PRETTY_FUNCTION__);
}

TEST(JobPrinterTest, StepVariablesShowBlockingAndRestartFlags) {
    Job* job = parse("#@ queue\n");
    ASSERT_NE(job, nullptr);
    UiLink<JobStep>* link = nullptr;
    StepVars& vars = job->getFirstJobStep(link)->stepVars();
    vars.blockingKind = StepVars::BLOCKING_VALUE;
    vars.blocking = 8;
    // Assigning replaces whatever flags the parse left, so restart_from_ckpt, which is not set
    // here, must print FALSE.
    vars.flags = STEPVARS_FLAG_RESTART | STEPVARS_FLAG_RESTART_ON_SAME_NODES;
    const std::string out = printed([&](FILE* f) { print_stepvars(&vars, f); });
    EXPECT_TRUE(has_line(out, "StepVars::blocking        :8")) << out;
    EXPECT_TRUE(has_line(out, "StepVars::restart         :YES"));
    EXPECT_TRUE(has_line(out, "StepVars::restart_from_ckpt:FALSE"));
    EXPECT_TRUE(has_line(out, "StepVars::restart_on_same_nodes:TRUE "));
    EXPECT_TRUE(has_line(out, "StepVars::qzNodeConfiguration :"));
    job->rel_ref(__PRETTY_FUNCTION__);
}

TEST(JobPrinterTest, UserSpaceAdapterTruthsHaveTheirOwnWidths) {
    AdapterReq req;
    req.name = "sn_all";
    req._subsystem = AdapterReq::US;
    const std::string out = printed([&](FILE* f) { print_adapter_requirements(&req, f); });
    EXPECT_TRUE(has_line(out, "AdapterReq::isIP          :FALSE")) << out;
    // No padding blank here, unlike the job's truth values.
    EXPECT_TRUE(has_line(out, "AdapterReq::isUS          :TRUE"));
}

// A missing object prints 0 for its address and its block has no fields.
TEST(JobPrinterTest, MissingObjectsPrintZeroAndSkipTheirBlock) {
    const std::string out = printed([](FILE* f) {
        print_credential(nullptr, f);
        print_taskvars(nullptr, f);
        print_stepvars(nullptr, f);
    });
    EXPECT_TRUE(has_line(out, "Credential::              :0")) << out;
    EXPECT_TRUE(has_line(out, "TaskVars::                :0"));
    EXPECT_TRUE(has_line(out, "StepVars::                :0"));
    EXPECT_EQ(out.find("Credential::uname"), std::string::npos);
    EXPECT_EQ(out.find("StepVars::disk"), std::string::npos);
}

TEST(JobPrinterTest, ParsedJobReachesEveryBlock) {
    Job* job = parse("#@ job_name = full\n#@ executable = /bin/echo\n#@ arguments = hi\n#@ environment = A=1\n"
                     "#@ class = batch\n#@ queue\n#@ queue\n");
    ASSERT_NE(job, nullptr);
    const std::string out = printed([&](FILE* f) { print_job(job, f); });
    EXPECT_TRUE(has_line(out, "Job::name()               :full")) << out;
    // Two queue statements give two steps.
    EXPECT_TRUE(has_line(out, "Job::stepCount            :2"));
    EXPECT_TRUE(has_line(out, "TaskVars::executable      :/bin/echo"));
    EXPECT_TRUE(has_line(out, "TaskVars::execBase        :echo"));
    EXPECT_TRUE(has_line(out, "StepVars::jobClass        :batch"));
    EXPECT_TRUE(has_line(out, "EnvRef::A=1"));
    job->rel_ref(__PRETTY_FUNCTION__);
}

}  // namespace
