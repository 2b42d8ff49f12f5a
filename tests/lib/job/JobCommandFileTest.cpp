/*
 * Feeds job command texts to the parser and checks the job, or the error messages, that come back.
 * The tests that parse from memory go through parse() into a Parsed, which holds the job reference
 * and the errors until the test ends. One large text checks how values are converted, a three-step
 * text checks inheritance between steps, and a table of faulty texts checks messages and their
 * line numbers. The last test goes through cv_parse_file() with a real file, and then with the
 * same path after the file is gone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>

#include "job/JobCommandFile.h"

namespace {

// Holds the outcome of one parse. The destructor releases the "test" reference that parse() took,
// so a test that returns early at a failed ASSERT still lets go of the job.
struct Parsed {
    Job* job = nullptr;
    Vector<string> errors{0, 5};
    ~Parsed() {
        if (job) job->rel_ref("test");
    }
    std::string allErrors() {
        std::string s;
        for (int i = 0; i < errors.size(); i++) s += std::string(errors[i].data()) + "\n";
        return s;
    }
    // Walks from the first step at each call, so i counts from 0: step(0) is the first step. Past
    // the last step the walk ends with null.
    JobStep* step(int i) {
        UiLink<JobStep>* link = nullptr;
        JobStep* s = job->getFirstJobStep(link);
        while (s && i-- > 0) s = job->getNextJobStep(link);
        return s;
    }
};

// Takes the test's own reference before it releases the one the parser returned with the job. In
// the other order the count could reach zero in between and the job would be gone. On a failed
// parse the job is null and no reference is touched.
void parse(const char* text, Parsed& p) {
    p.job = cv_parse_string(text, p.errors);
    if (p.job) {
        p.job->get_ref("test");
        p.job->rel_ref("Job* cv_parse_string(const char*, Vector<string>&)");
    }
}

// The text also covers the looser forms: a blank between # and @, a shell line at the top, and a
// script line after queue, none of which is an error.
TEST(JobCommandFile, OneStepWithEveryKeyword) {
    Parsed p;
    parse("#!/bin/sh\n"
          "#@ job_name = nightly\n"
          "# @ step_name = build\n"
          "#@ class = batch\n"
          "#@ group = dev\n"
          "#@ account_no = A17\n"
          "#@ comment = a comment with blanks\n"
          "#@ executable = /bin/make\n"
          "#@ arguments = -j 4 all\n"
          "#@ input = /dev/null\n"
          "#@ output = out.$(jobid)\n"
          "#@ error = err.txt\n"
          "#@ initialdir = /tmp/work\n"
          "#@ shell = /bin/bash\n"
          "#@ environment = A=1; B=two words\n"
          "#@ requirements = (Arch == \"x86_64\")\n"
          "#@ preferences = (Memory >= 64)\n"
          "#@ node = 2,4\n"
          "#@ tasks_per_node = 8\n"
          "#@ wall_clock_limit = 1:00:00, 50:00\n"
          "#@ cpu_limit = 90\n"
          "#@ job_cpu_limit = unlimited\n"
          "#@ ckpt_time_limit = 10:00\n"
          "#@ core_limit = 0\n"
          "#@ data_limit = 2 gb\n"
          "#@ file_limit = 1mb,512kb\n"
          "#@ rss_limit = 100mb\n"
          "#@ stack_limit = 8mb\n"
          "#@ as_limit = unlimited\n"
          "#@ memlock_limit = 64kb\n"
          "#@ nproc_limit = 100\n"
          "#@ locks_limit = 10\n"
          "#@ nofile_limit = 1024\n"
          "#@ resources = ConsumableCpus(2) ConsumableMemory(512 mb)\n"
          "#@ node_resources = Scratch(3 gb) Licence(1)\n"
          "#@ dependency = (prep == 0)\n"
          "#@ hold = user\n"
          "#@ startdate = 01/02/2030 03:04\n"
          "#@ user_priority = 80\n"
          "#@ notification = error\n"
          "#@ notify_user = ops@example\n"
          "#@ job_type = mpich\n"
          "#@ node_usage = not_shared\n"
          "#@ checkpoint = yes\n"
          "#@ ckpt_dir = /ckpt\n"
          "#@ ckpt_file = build.ckpt\n"
          "#@ restart = yes\n"
          "#@ restart_from_ckpt = no\n"
          "#@ restart_on_same_nodes = yes\n"
          "#@ coschedule = yes\n"
          "#@ env_copy_all = yes\n"
          "#@ smt = no\n"
          "#@ large_page = M\n"
          "#@ image_size = 2mb\n"
          "#@ disk = 1gb\n"
          "#@ cluster_list = east\n"
          "#@ queue\n"
          "make all\n",
          p);
    ASSERT_NE(p.job, nullptr) << p.allErrors();
    EXPECT_EQ(p.job->name(), "nightly");
    ASSERT_EQ(p.job->stepCount(), 1);
    JobStep* s = p.step(0);
    StepVars& v = s->stepVars();
    EXPECT_EQ(s->name(), "build");
    EXPECT_EQ(v.jobClass, "batch");
    EXPECT_EQ(v.group, "dev");
    EXPECT_EQ(v.account(), "A17");
    EXPECT_EQ(v.comment(), "a comment with blanks");
    EXPECT_EQ(s->executable(), "/bin/make");
    EXPECT_EQ(s->arguments(), "-j 4 all");
    EXPECT_EQ(v.inputFile(), "/dev/null");
    // The parser keeps $(jobid) as written; it is not expanded at this point.
    EXPECT_EQ(v.outputFile, "out.$(jobid)");
    EXPECT_EQ(v.errorFile, "err.txt");
    EXPECT_EQ(v.initialDir, "/tmp/work");
    EXPECT_EQ(v.shell(), "/bin/bash");
    ASSERT_NE(v.envRef.list(), nullptr);
    // The environment value is split at the semicolon, and the blank after it is dropped while the
    // blank inside "two words" stays.
    ASSERT_EQ(v.envRef.list()->size(), 2);
    EXPECT_EQ((*v.envRef.list())[1], "B=two words");
    Node* node = s->firstNode();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->requirements(), "(Arch == \"x86_64\")");
    EXPECT_EQ(node->preferences(), "(Memory >= 64)");
    // "2,4" is read as minimum, then maximum.
    EXPECT_EQ(node->minInstances(), 2);
    EXPECT_EQ(node->maxInstances(), 4);
    EXPECT_EQ(node->getFirstTask()->numTasks(), 8);
    // Limits are given hard first, then soft, and are kept in seconds: 1:00:00 is 3600 and 50:00
    // is 50 * 60 = 3000.
    EXPECT_EQ(v.wallClockLimit.hard(), 3600);
    EXPECT_EQ(v.wallClockLimit.soft(), 3000);
    EXPECT_EQ(v.wallClockLimitSubmitted.hard(), 3600);
    EXPECT_EQ(v.processLimits().cpu.hard(), 90);
    // -1 stands for unlimited, here and for as_limit below.
    EXPECT_EQ(v.stepCpuLimit().hard(), -1);
    EXPECT_EQ(v.ckptTimeLimit().hard(), 600);
    EXPECT_EQ(v.processLimits().core.hard(), 0);
    // Sizes are kept in bytes with binary units, and a blank before the unit is allowed: "2 gb" is
    // 2 << 30.
    EXPECT_EQ(v.processLimits().data.hard(), 2L << 30);
    EXPECT_EQ(v.processLimits().file.hard(), 1L << 20);
    EXPECT_EQ(v.processLimits().file.soft(), 512L << 10);
    EXPECT_EQ(v.processLimits().rss.hard(), 100L << 20);
    EXPECT_EQ(v.processLimits().stack.hard(), 8L << 20);
    EXPECT_EQ(v.processLimits().as.hard(), -1);
    EXPECT_EQ(v.processLimits().memlock.hard(), 64L << 10);
    // These three limits are plain counts, so the number is taken over unscaled.
    EXPECT_EQ(v.processLimits().nproc.hard(), 100);
    EXPECT_EQ(v.processLimits().locks.hard(), 10);
    EXPECT_EQ(v.processLimits().nofile.hard(), 1024);
    Task* task = node->getFirstTask();
    // Resource names are found without regard to case: the text says ConsumableCpus.
    ASSERT_NE(task->getResourceReq("consumablecpus"), nullptr);
    EXPECT_EQ(task->getResourceReq("ConsumableCpus")->amount(), 2u);
    EXPECT_EQ(task->getResourceReq("ConsumableMemory")->amount(), 512ul << 20);
    // Node-level requirements sit on the node, not on its tasks.
    EXPECT_EQ(task->getResourceReq("Licence"), nullptr);
    ASSERT_NE(node->getResourceReq("licence"), nullptr);
    EXPECT_EQ(node->getResourceReq("Licence")->amount(), 1u);
    EXPECT_EQ(node->getResourceReq("Scratch")->amount(), 3ul << 30);
    // The separation holds the other way too: what the resources keyword names is not found on the
    // node.
    EXPECT_EQ(node->getResourceReq("ConsumableCpus"), nullptr);
    EXPECT_EQ(s->dependency(), "(prep == 0)");
    EXPECT_EQ(v.hold, StepVars::USER_HOLD);
    // systemHold() is true for a user hold as well, so it does not tell the two kinds apart.
    EXPECT_TRUE(s->systemHold());
    EXPECT_NE(v.start_date, 0);
    EXPECT_EQ(v.userPriority, 80);
    // user_priority lands in two places, the step's variables and the step's own priority.
    EXPECT_EQ(s->prio(), 80);
    EXPECT_EQ(v.notification, StepVars::NOTIFY_ERROR);
    EXPECT_EQ(v.notifyUser(), "ops@example");
    EXPECT_EQ(s->mode(), Step::MPICH);
    EXPECT_TRUE(v.mpichJob());
    EXPECT_TRUE(s->isNotShared());
    EXPECT_EQ(v.checkpoint, StepVars::CHECKPOINT_YES);
    EXPECT_EQ(v.ckptDir(), "/ckpt");
    EXPECT_EQ(v.ckptFile(), "build.ckpt");
    EXPECT_TRUE(v.flagIsSet(STEPVARS_FLAG_RESTART));
    EXPECT_FALSE(v.flagIsSet(STEPVARS_FLAG_RESTART_FROM_CKPT));
    EXPECT_TRUE(v.restartOnSameNodes());
    EXPECT_TRUE(v.coschedule());
    EXPECT_TRUE(v.flagIsSet(STEPVARS_FLAG_ENV_TO_ALL));
    // The text has no rotate statement, so this is the value a parsed step has without one.
    EXPECT_TRUE(v.qzRotate());
    EXPECT_EQ(v.smtRequired, SMT_OFF);
    EXPECT_EQ(v.largePage, CV_LARGE_PAGE_MANDATORY);
    // These two are kept in kilobytes, unlike the limits above: 2mb becomes 2048 and 1gb becomes 1
    // << 20.
    EXPECT_EQ(v.imageSize, 2048);
    EXPECT_EQ(v.disk, 1L << 20);
    EXPECT_EQ(v.clusterOption(), "east");
}

// A queue statement closes a step with the values gathered so far, and the next step starts from
// them. A value set after a queue therefore reaches later steps but not earlier ones.
TEST(JobCommandFile, LaterStepsInheritAllButTheName) {
    Parsed p;
    parse("#@ class = batch\n"
          "#@ step_name = first\n"
          "#@ wall_clock_limit = 10:00\n"
          "#@ queue\n"
          "#@ user_priority = 10\n"
          "#@ queue\n"
          "#@ class = long\n"
          "#@ total_tasks = 12\n"
          "#@ node = 3\n"
          "#@ queue\n",
          p);
    ASSERT_NE(p.job, nullptr) << p.allErrors();
    ASSERT_EQ(p.job->stepCount(), 3);
    EXPECT_EQ(p.step(0)->name(), "first");
    // A step without a step_name of its own is named by its number, counted from 0.
    EXPECT_EQ(p.step(1)->name(), "1");
    EXPECT_EQ(p.step(2)->name(), "2");
    EXPECT_EQ(p.step(1)->stepVars().jobClass, "batch");
    EXPECT_EQ(p.step(1)->stepVars().wallClockLimit.hard(), 600);
    // 50 is the priority of a step queued before user_priority was set.
    EXPECT_EQ(p.step(0)->stepVars().userPriority, 50);
    EXPECT_EQ(p.step(1)->stepVars().userPriority, 10);
    EXPECT_EQ(p.step(2)->stepVars().userPriority, 10);
    EXPECT_EQ(p.step(2)->stepVars().jobClass, "long");
    // 12 total tasks over 3 nodes make 4 per node. total_tasks comes before node in the text, so
    // the division has to wait until both are known.
    EXPECT_EQ(p.step(2)->firstNode()->getFirstTask()->numTasks(), 4);
    EXPECT_EQ(p.step(2)->number(), 2);
    EXPECT_EQ(p.step(2)->job(), p.job);
}

TEST(JobCommandFile, ErrorsCarryLineNumbers) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"echo no statements\n", "line 1: the file has no queue statement"},
        {"#@ class = a\n\n", "line 2: the file has no queue statement"},
        {"#@ colour = blue\n#@ queue\n", "line 1: unknown keyword colour"},
        {"#@ class\n#@ queue\n", "line 1: \"class\" is not a statement of the form keyword = value"},
        {"#@ class =\n#@ queue\n", "line 1: keyword class has no value"},
        {"#@ class = two words\n#@ queue\n", "line 1: class \"two words\" is not a name"},
        {"\n#@ wall_clock_limit = 1:75\n#@ queue\n", "line 2: wall_clock_limit is not a valid limit"},
        {"#@ wall_clock_limit = 10,20\n#@ queue\n", "line 1: wall_clock_limit has a soft limit above the hard limit"},
        {"#@ data_limit = 12 parsecs\n#@ queue\n", "line 1: data_limit is not a valid limit"},
        {"#@ node = 4,2\n#@ queue\n", "line 1: node \"4,2\" is not a node count or min,max range"},
        {"#@ tasks_per_node = 0\n#@ queue\n", "line 1: tasks_per_node \"0\" is not a positive count"},
        {"#@ tasks_per_node = 2\n#@ total_tasks = 4\n#@ queue\n",
         "line 2: tasks_per_node and total_tasks exclude each other"},
        {"#@ node = 3\n#@ total_tasks = 4\n#@ queue\n", "line 3: total_tasks is not a multiple of the node count"},
        {"#@ user_priority = 101\n#@ queue\n", "line 1: user_priority \"101\" is not a number from 0 to 100"},
        {"#@ hold = forever\n#@ queue\n", "line 1: hold \"forever\" is not user, system or usersys"},
        {"#@ notification = sometimes\n#@ queue\n", "is not always, error, start, never or complete"},
        {"#@ job_type = vector\n#@ queue\n", "line 1: job_type \"vector\" is not serial"},
        {"#@ startdate = 13/01/2030 00:00\n#@ queue\n", "line 1: startdate \"13/01/2030 00:00\" is not"},
        {"#@ environment = 1X=2\n#@ queue\n", "line 1: environment has an entry whose name is not a variable name"},
        {"#@ environment = JUSTNAME\n#@ queue\n", "line 1: environment has an entry that is not NAME=value"},
        {"#@ resources = Cpus(two)\n#@ queue\n", "line 1: resources has an amount that is not a count"},
        {"#@ resources = Cpus(1) cpus(2)\n#@ queue\n", "line 1: resources names a resource twice"},
        {"#@ node_resources = Cpus(two)\n#@ queue\n", "line 1: node_resources has an amount that is not a count"},
        {"#@ restart = maybe\n#@ queue\n", "line 1: restart must be yes or no, not \"maybe\""},
        {"#@ step_name = a\n#@ queue\n#@ step_name = a\n#@ queue\n", "line 4: step name a is used by an earlier step"},
        {"#@ queue\n#@ job_name = late\n#@ queue\n", "line 2: job_name must come before the first queue statement"},
        {"#@ queue\n#@ class = b\n", "line 2: statements after the last queue statement belong to no step"},
    };
    for (const Case& c : cases) {
        Parsed p;
        parse(c.text, p);
        EXPECT_EQ(p.job, nullptr) << c.text;
        // The message is searched for, not compared, because some table entries hold just a part
        // of it.
        EXPECT_NE(p.allErrors().find(c.error), std::string::npos) << c.text << "\ngot: " << p.allErrors();
    }
}

// A bad line does not stop the parse: later lines are still checked, and the errors come in the
// order of the lines.
TEST(JobCommandFile, EveryFaultIsReported) {
    Parsed p;
    parse("#@ colour = blue\n#@ user_priority = x\n#@ queue\n", p);
    EXPECT_EQ(p.job, nullptr);
    ASSERT_EQ(p.errors.size(), 2);
    EXPECT_EQ(p.errors[0], "line 1: unknown keyword colour");
    EXPECT_EQ(p.errors[1], "line 2: user_priority \"x\" is not a number from 0 to 100");
}

TEST(JobCommandFile, ReadsAFileAndReportsAnUnreadableOne) {
    // mkdtemp() writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/jcfXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/job.cmd";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is parsed.
    std::ofstream(path) << "#@ job_name = fromfile\n#@ queue\n";
    Vector<string> errors(0, 5);
    Job* job = cv_parse_file(path.c_str(), errors);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->name(), "fromfile");
    job->rel_ref("Job* cv_parse_string(const char*, Vector<string>&)");
    unlink(path.c_str());
    // The file was removed just above, so this parse must fail. The same vector is passed again,
    // and its size of 1 afterwards also shows that the first parse reported nothing.
    EXPECT_EQ(cv_parse_file(path.c_str(), errors), nullptr);
    ASSERT_EQ(errors.size(), 1);
    EXPECT_NE(std::string(errors[0].data()).find("line 0: cannot read"), std::string::npos);
    // rmdir() removes empty directories only, so the file has to be unlinked first.
    rmdir(dir);
}

}  // namespace
