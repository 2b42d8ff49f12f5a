#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cvq.h"
#include "cvq_format.h"
#include "cvq_records.h"
#include "job/Job.h"
#include "job/JobCommandFile.h"
#include "job/JobStep.h"
#include "job/Node.h"
#include "job/StepVars.h"
#include "util/Printer.h"
#include "util/PrinterObj.h"

namespace {

// Makes the default printer one whose lines the test reads.
class Listing : public ::testing::Test {
protected:
    void SetUp() override {
        printer = new Printer(new PrinterToFile(fopen("/dev/null", "a"), nullptr, 1), D_ALWAYS);
        printer->setSink(&sink);
        previous = Printer::setDefPrinter(printer);
        set_dprintf_command("cvq");
        init_default_disp_recs();
        first_trip = 1;
        query_all_jobs = 1;
        W_option = 0;
        query_status_lines.clear();
    }
    void TearDown() override {
        Printer::setDefPrinter(previous);
        delete printer;
        for (Job* j : jobs) j->rel_ref(__PRETTY_FUNCTION__);
    }

    // A job of `steps` steps queued at `queued`, from host `host`.
    Job* job(int number, int steps, long queued, const char* host = "node1") {
        std::string text;
        for (int i = 0; i < steps; ++i) text += "#@ class = batch\n#@ queue\n";
        return parsed(number, text, queued, host);
    }
    // A job of the job command file `text`.
    Job* parsed(int number, const std::string& text, long queued = 1000, const char* host = "node1") {
        Vector<string> errors;
        Job* j = cv_parse_string(text.c_str(), errors);
        j->number(number);
        string id;
        id.sprintf("%s.%d", host, number);
        j->id(id);
        j->scheddHost(string(host));
        j->queued(queued);
        j->credential().uname(string("joe"));
        jobs.push_back(j);
        return j;
    }
    JobStep* step(Job* j, int index) {
        UiLink<JobStep>* link = nullptr;
        JobStep* s = j->getFirstJobStep(link);
        for (int i = 0; i < index; ++i) s = j->getNextJobStep(link);
        return s;
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (const std::string& l : sink.lines()) out.push_back(l.substr(0, l.find_last_not_of('\n') + 1));
        return out;
    }

    CaptureSink sink;
    Printer* printer = nullptr;
    Printer* previous = nullptr;
    std::vector<Job*> jobs;
};

TEST(CvqStateTest, StateTextsAndTheirFlags) {
    const struct {
        int state;
        int flags;
        const char* abbrev;
        const char* text;
        int running, idle;
    } cases[] = {
        {Step::STATE_IDLE, 0, "I", "Idle", 0, 1},
        {Step::STATE_IDLE, CVQS_USER_HOLD, "H", "User Hold", 0, 1},
        {Step::STATE_UNEXPANDED, CVQS_SYSTEM_HOLD | CVQS_MOVE_JOB_HOLD, "S", "System Hold (MoveJob)", 0, 1},
        {Step::STATE_IDLE, CVQS_USER_HOLD | CVQS_SYSTEM_HOLD, "HS", "User & System Hold", 0, 1},
        {Step::STATE_RUNNING, CVQS_CHECKPOINTING, "CK", "Checkpointing", 1, 0},
        {Step::STATE_STARTING, 0, "ST", "Starting", 1, 0},
        {Step::STATE_HOLD, 0, "H", "User Hold", 0, 0},
        {Step::STATE_HOLD, CVQS_SYSTEM_HOLD, "S", "System Hold", 0, 0},
        {Step::STATE_HOLD, CVQS_USER_HOLD | CVQS_MOVE_JOB_HOLD, "HS", "User & System Hold (Move Job)", 0, 0},
        {Step::STATE_PREEMPTED, 0, "E", "Preempted (user-initiated)", 0, 0},
        {Step::STATE_PREEMPT_PENDING, 0, "EP", "Preempt Pending (user-initiated)", 0, 0},
        {Step::STATE_MIGRATE_PENDING, 0, "?", "Unknown", 0, 0},
        {Step::STATE_NOTQUEUED, 0, "NQ", "Not Queued", 0, 0},
    };
    for (const auto& c : cases) {
        int running = -1, idle = -1;
        EXPECT_EQ(GetStepStatus(c.state, c.flags, 2, &running, &idle, ""), c.abbrev) << c.state;
        EXPECT_EQ(GetStepStatus(c.state, c.flags, 1, nullptr, nullptr, ""), c.text) << c.state;
        EXPECT_EQ(running, c.running) << c.state;
        EXPECT_EQ(idle, c.idle) << c.state;
    }
    // A long preempting step id is kept whole: the text has no fixed buffer.
    const std::string psid(200, 'p');
    EXPECT_EQ(GetStepStatus(Step::STATE_PREEMPTED, 0, 1, nullptr, nullptr, psid),
              "Preempted (system-initiated-" + psid + ")");
}

// The host is cut so that the whole id is 24 characters, its last kept
// character a "-"; -W keeps it whole.
TEST_F(Listing, LongHostNamesAreCutInTheStepId) {
    Job* j = job(12, 1, 1000, "abcdefghijklmnopqrstuvwxyz0123");
    CVQ_JOB* rec = Create_CVQ_JOB(j, 0);
    EXPECT_EQ(CreateIdString(rec->step[0], 24, 18, 5), "abcdefghijklmnopqr-.12.0");
    W_option = 1;
    EXPECT_EQ(CreateIdString(rec->step[0], 24, 18, 5), "abcdefghijklmnopqrstuvwxyz0123.12.0");
    Free_CVQ_JOB(rec);
}

TEST_F(Listing, StandardListingOrdersByStateThenPriorityThenDate) {
    Job* running = job(1, 1, 3000);
    step(running, 0)->state(Step::STATE_RUNNING);
    step(running, 0)->nodes().list.first()->addMachine(string("exec1.example.com"));
    Job* idle_old = job(2, 1, 1000);
    Job* held = job(3, 1, 2000);
    step(held, 0)->setFlag(Step::FLAG_USER_HOLD);
    Job* done = job(4, 1, 500);
    step(done, 0)->state(Step::STATE_COMPLETED);
    step(done, 0)->nodes().list.first()->addMachine(string("exec2"));
    Job* idle_alloc = job(5, 1, 1500);
    step(idle_alloc, 0)->nodes().list.first()->addMachine(string("exec3"));
    Job* lost = job(6, 1, 100);
    step(lost, 0)->state(Step::STATE_MIGRATE_RUNNING);
    DisplayJobList({done, held, idle_alloc, running, idle_old, lost}, QRY_STD, QRY_REGULAR, 0);
    const std::vector<std::string> out = lines();
    ASSERT_EQ(out.size(), 9u) << sink.text();
    EXPECT_EQ(out[0], "Id                       Owner      Submitted   ST PRI Class        Running On ");
    EXPECT_EQ(out[1], "------------------------ ---------- ----------- -- --- ------------ -----------");
    auto id_of = [](const std::string& line) { return line.substr(0, line.find(' ')); };
    EXPECT_EQ(id_of(out[2]), "node1.1.0");
    EXPECT_NE(out[2].find(" R  50  batch        exec1"), std::string::npos) << out[2];
    EXPECT_EQ(id_of(out[3]), "node1.2.0");
    EXPECT_EQ(id_of(out[4]), "node1.5.0");
    EXPECT_NE(out[4].find("(alloc)"), std::string::npos) << out[4];
    EXPECT_EQ(id_of(out[5]), "node1.3.0");
    EXPECT_NE(out[5].find(" H  "), std::string::npos);
    EXPECT_EQ(id_of(out[6]), "node1.4.0");
    EXPECT_EQ(out[6].find("exec2"), std::string::npos) << "a completed step shows no machine";
    EXPECT_EQ(out[7], "");
    // The completed step is listed but not counted; the migrating one neither.
    EXPECT_EQ(out[8], "4 job step(s) in queue, 2 waiting, 0 pending, 1 running, 1 held, 0 preempted");
}

TEST_F(Listing, HigherQueuePriorityComesFirstWhateverTheDate) {
    Job* old_low = job(1, 1, 1000);
    Job* new_high = job(2, 1, 5000);
    step(new_high, 0)->queueSysprio(10);
    query_all_jobs = 0;
    DisplayJobList({old_low, new_high}, QRY_STD, QRY_REGULAR, 0);
    const std::vector<std::string> out = lines();
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[2].substr(0, 9), "node1.2.0");
    EXPECT_EQ(out[3].substr(0, 9), "node1.1.0");
    EXPECT_EQ(out[5], "2 job step(s) in query, 2 waiting, 0 pending, 0 running, 0 held, 0 preempted");
}

TEST_F(Listing, JobTypeAndMediumRecords) {
    Job* j = job(7, 3, 1000);
    step(j, 1)->mode(Step::PVM);
    step(j, 2)->mode(Step::PARALLEL);
    step(j, 0)->nodes().list.first()->addMachine(string("m1"));
    CVQ_JOB* rec = Create_CVQ_JOB(j, 0);
    EXPECT_EQ(rec->job_type, CVQJ_PVM);
    EXPECT_EQ(rec->step[0]->machine.size(), 1u);
    EXPECT_EQ(rec->step[0]->machine[0]->status, "IDLE");
    EXPECT_EQ(rec->step[0]->node.size(), 1u);
    Free_CVQ_JOB(rec);
    CVQ_JOB* medium = Create_CVQ_JOB(j, 1);
    EXPECT_TRUE(medium->step[0]->machine.empty());
    EXPECT_TRUE(medium->step[0]->node.empty());
    EXPECT_EQ(medium->step[0]->machine_count, 1);
    Free_CVQ_JOB(medium);
    Job* empty = new Job;
    empty->get_ref(__PRETTY_FUNCTION__);
    jobs.push_back(empty);
    CVQ_JOB* none = Create_CVQ_JOB(empty, 0);
    EXPECT_EQ(none->step_count, 0);
    EXPECT_TRUE(none->step.empty());
    EXPECT_EQ(none->job_type, CVQJ_SERIAL);
    Free_CVQ_JOB(none);
}

// The custom (-f) and raw (-r) listings of three steps of a job with a long
// name: a running one on a machine, a removed one with a large code and
// image, and an idle MPICH one given a machine.
class CustomListing : public Listing {
protected:
    void SetUp() override {
        Listing::SetUp();
        j = parsed(8, "#@ job_name = abcdefghijklmnopqrstuvwxyz0123\n#@ class = batch\n#@ queue\n#@ queue\n"
                      "#@ job_type = mpich\n#@ queue\n");
        step(j, 0)->state(Step::STATE_RUNNING);
        step(j, 0)->nodes().list.first()->addMachine(string("m1.example.org"));
        step(j, 1)->state(Step::STATE_REMOVED);
        step(j, 1)->rc(1234);
        step(j, 1)->completed(1000);
        step(j, 1)->stepVars().imageSize = 100000000000L;
        step(j, 2)->nodes().list.first()->addMachine(string("m2.example.org"));
    }
    // The listing of `words` (-f, or -r with `raw`), its lines.
    std::vector<std::string> list(const std::vector<std::string>& words, bool raw) {
        int codes[32], n = 0;
        std::vector<char*> argv;
        for (const std::string& w : words) argv.push_back(const_cast<char*>(w.c_str()));
        argv.push_back(nullptr);
        EXPECT_EQ(GetJobFormatList(argv.data(), codes, 32, &n), 0);
        sink.clear();
        init_default_disp_recs();
        DisplayJobList({j}, raw ? QRY_RAW : QRY_FF, QRY_REGULAR, 0, codes, n);
        return lines();
    }
    Job* j = nullptr;
};

TEST_F(CustomListing, ColumnsAreCutOrWidenedAndValuesFollowTheirCategory) {
    std::vector<std::string> out = list({"%jn", "%st", "%cc", "%is", "%jt", "%h", "%QZCN"}, false);
    ASSERT_GE(out.size(), 5u);
    EXPECT_EQ(out[0], "Job Name             ST CC  Im.Size     Type Running On               Size  ");
    EXPECT_EQ(out[1], "-------------------- -- --- ----------- ---- ------------------------ ------");
    EXPECT_EQ(out[2], "abcdefghijklmnopqrst R      0           SER  m1                             ");
    EXPECT_EQ(out[3], "abcdefghijklmnopqrst RM 999 1.000e+11   SER                                 ");
    EXPECT_EQ(out[4], "abcdefghijklmnopqrst I      0                (alloc)                        ");
    EXPECT_EQ(out[5], "");
    EXPECT_EQ(out[6], "2 job step(s) in queue, 1 waiting, 0 pending, 1 running, 0 held, 0 preempted");

    W_option = 1;
    out = list({"%jn", "%Xk", "%R"}, false);
    ASSERT_GE(out.size(), 3u);
    EXPECT_EQ(out[0], "Job Name                       User Requested Cluster   Reservation ID          ");
    EXPECT_EQ(out[2].substr(0, 31), "abcdefghijklmnopqrstuvwxyz0123 ");
}

TEST_F(CustomListing, RawLinesCarryTheFullValues) {
    const std::vector<std::string> out = list({"%id", "%cc", "%is", "%jt", "%h", "%QZJS"}, true);
    ASSERT_EQ(out.size(), 3u);   // no header, no totals
    EXPECT_EQ(out[0], "node1.8.0!!0!Serial!m1.example.org!");
    EXPECT_EQ(out[1], "node1.8.1!1234!100000000000!Serial!!");
    EXPECT_EQ(out[2], "node1.8.2!!0!!(alloc)!");
    // The separator before an empty value stays; a line of one empty value
    // is empty.
    EXPECT_EQ(list({"%jn", "%dc"}, true)[0], "abcdefghijklmnopqrstuvwxyz0123!");
    EXPECT_EQ(list({"%dc"}, true)[0], "");
}

TEST(CvqTruncStringTest, ShortTextsStayAndLongOnesAreCut) {
    const std::string long_text(6000, 'x');
    EXPECT_EQ(std::string(trunc_string(long_text.c_str(), 5000).data()).size(), 4095u);
    EXPECT_EQ(std::string(trunc_string(long_text.c_str(), 7000).data()).size(), 6000u);
    EXPECT_EQ(std::string(trunc_string("abcdef", 4).data()), "abcd");
    EXPECT_EQ(std::string(trunc_string("abc", 4).data()), "abc");
}

// Items are compared whole: "a(1)" is no duplicate of "aa(1)".
TEST(CvqResourceTextTest, ItemsInsideOtherItemsAreKept) {
    EXPECT_EQ(resource_text({{"aa", 1}, {"a", 1}}, false), "aa(1) a(1)");
    EXPECT_EQ(resource_text({{"a", 1}, {"aa", 1}, {"a", 1}}, false), "a(1) aa(1)");
    EXPECT_EQ(resource_text({{"consumablememory", 2UL << 30}}, true), "consumablememory(2 gb)");
    EXPECT_EQ(resource_text({{"ConsumableCpus", 4}}, true), "ConsumableCpus(4)");
}

TEST_F(Listing, LongListingShowsCompletionAndCheckpointData) {
    Job* j = job(9, 2, 1000);
    JobStep* done = step(j, 0);
    done->state(Step::STATE_COMPLETED);
    done->completed(2000);
    done->rc(3);
    done->stepVars().checkpoint = StepVars::CHECKPOINT_INTERVAL;
    done->stepVars().setCkptInterval(600);
    done->stepVars().setCkptDir("/ckpt/");
    done->stepVars().setCkptFile("file1");
    JobStep* rejected = step(j, 1);
    rejected->state(Step::STATE_REJECTED);
    rejected->completed(2000);
    rejected->stepVars().setCkptDir("/ckpt");
    rejected->stepVars().setCkptFile("/abs/file");
    DisplayJobList({j}, QRY_LONG, QRY_REGULAR, 0);
    const std::string text = sink.text();
    EXPECT_NE(text.find("===== Job Step node1.9.0 =====\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    Completion Code: 3\n"), std::string::npos);
    EXPECT_NE(text.find("     Checkpointable: interval(600)\n"), std::string::npos);
    EXPECT_NE(text.find("    Checkpoint File: /ckpt/file1\n"), std::string::npos);
    EXPECT_NE(text.find("    Checkpoint File: /abs/file\n"), std::string::npos);
    // A rejected step has its date but no code.
    const std::string second = text.substr(text.find("===== Job Step node1.9.1"));
    EXPECT_NE(second.find("    Completion Code: \n"), std::string::npos);
    EXPECT_EQ(second.find("    Completion Date: \n"), std::string::npos);
    EXPECT_NE(text.find("     Min Processors: \n"), std::string::npos);
    // Ended steps are listed and counted nowhere.
    EXPECT_NE(text.find("0 job step(s) in queue, 0 waiting, 0 pending, 0 running, 0 held, 0 preempted"), std::string::npos);
}

// The step totals of the long listing add up every node's and task's
// requests over the node's instances, or over the machines it was given;
// the step type and the Yarro job id come as the step has them.
TEST_F(Listing, LongListingTotalsTheStepsRequests) {
    Job* j = parsed(5,
                    "#@ job_type = parallel\n#@ node = 2\n#@ tasks_per_node = 3\n"
                    "#@ resources = ConsumableCpus(2) ConsumableMemory(100 mb) ConsumableVirtualMemory(200 mb)\n"
                    "#@ node_resources = ConsumableLargePageMemory(1 gb) ConsumableCpus(1)\n#@ queue\n"
                    "#@ job_type = mpich\n#@ queue\n"
                    "#@ job_type = serial\n#@ queue\n#@ queue\n");
    step(j, 2)->stepVars().setFlag(STEPVARS_FLAG_YARRO_JOB, true);
    step(j, 2)->yarroJobID(string("4711"));
    step(j, 3)->stepVars().setFlag(STEPVARS_FLAG_YARRO_JOB, true);
    step(j, 3)->yarroJobID(string("kesto-7"));
    DisplayJobList({j}, QRY_LONG, QRY_REGULAR, 0);
    std::string text = sink.text();
    const auto block = [&text](int step_number) {
        const std::string banner = "===== Job Step node1.5." + std::to_string(step_number) + " =====";
        const size_t from = text.find(banner);
        return from == std::string::npos ? std::string() : text.substr(from, text.find("===== Job Step", from + 1) - from);
    };
    const std::string parallel = block(0);
    // Two instances of the node, each with its own 1 cpu and 1 gb and three
    // tasks of 2 cpus, 100 mb and 200 mb.
    EXPECT_NE(parallel.find("          Step Type: General Parallel\n"), std::string::npos) << parallel;
    EXPECT_NE(parallel.find("          Step Cpus: 14\n"), std::string::npos) << parallel;
    EXPECT_NE(parallel.find("   Step Real Memory: 600 mb\n"), std::string::npos) << parallel;
    EXPECT_NE(parallel.find("Step Virtual Memory: 1.172 gb\n"), std::string::npos) << parallel;
    EXPECT_NE(parallel.find("Step Large Page Mem: 2 gb\n"), std::string::npos) << parallel;
    EXPECT_EQ(parallel.find("Yarro JobID"), std::string::npos);
    EXPECT_NE(block(1).find("          Step Type: \n"), std::string::npos) << block(1);
    EXPECT_NE(block(2).find("    Yarro Job: yes\n  Yarro JobID: 4711\n"), std::string::npos) << block(2);
    EXPECT_NE(block(3).find("  Yarro JobID: -1\n"), std::string::npos) << block(3);

    // Given three machines, the node counts three instances.
    Node* node = step(j, 0)->nodes().list.first();
    node->addMachine(string("m1"), 2);
    node->addMachine(string("m2"));
    sink.clear();
    DisplayJobList({j}, QRY_LONG, QRY_REGULAR, 0);
    text = sink.text();
    EXPECT_NE(block(0).find("          Step Cpus: 21\n"), std::string::npos) << block(0);
}

// The Quazel listing skips other steps but still counts them.
TEST_F(Listing, QuazelListingShowsQuazelStepsAndCountsAll) {
    Job* j = job(4, 2, 1000);
    step(j, 1)->mode(Step::QUAZEL);
    DisplayJobList({j}, QRY_STD, QRY_QZ, 0);
    const std::vector<std::string> out = lines();
    ASSERT_EQ(out.size(), 5u) << sink.text();
    EXPECT_EQ(out[0], "Id                       Owner      Submitted   CV JS BS Block            Size  ");
    EXPECT_EQ(out[1].substr(0, 30), "________________________ _____");
    EXPECT_EQ(out[2].substr(0, 9), "node1.4.1");
    EXPECT_EQ(out[4], "2 job step(s) in queue, 2 waiting, 0 pending, 0 running, 0 held, 0 preempted");
}

TEST_F(Listing, PreemptionListingOfAStepWithoutHistory) {
    Job* j = job(3, 1, 1000);
    DisplayJobList({j}, QRY_STD, QRY_PMPT, 0);
    const std::vector<std::string> out = lines();
    ASSERT_GE(out.size(), 4u) << sink.text();
    EXPECT_EQ(out[0], "node1.3.0:");
    EXPECT_EQ(out[1], "Event Time        Preemptor                                                        Preemptor End  ST");
    EXPECT_EQ(out[3], "");
}

}  // namespace
