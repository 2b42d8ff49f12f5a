/*
 * Checks the daemon object itself, constructed in the test process without its service threads
 * being started. Constructing it makes it the process object and puts the central manager's own
 * classes behind the library's allocators and decoding, which the first tests check from the
 * library's side. The others cover the inbound command table, the ports and socket path,
 * administrator names, the lookup of the daemon's own machine, the count of top dogs and the fair
 * share table. The configuration and the machine table are static, so a test that fills them has
 * to leave them empty for the next.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <set>
#include <string>

#include "daemon/InboundCommands.h"
#include "daemon/cm.h"
#include "config/CvConfig.h"
#include "FairShare/FairShareData.h"
#include "scheduling/TopDog.h"
#include "fairshare/cmFairShare.h"
#include "sdo/CvStream.h"
#include "config/OutboundTransAction.h"
#include "fwork/RouteWords.h"
#include "machines/cmMachine.h"
#include "support/LogCapture.h"
#include "util/OfficialHostname.h"

namespace {

class CentralManagerTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        SetUpDaemon();
    }
    // Kept apart from `SetUp` so that a derived fixture can set the printer's flags first and see
    // what the constructor logs.
    void SetUpDaemon() {
        CvConfig::clear_configuration();
        daemon = new cm;
    }
    // Works with a null `daemon` too, for a test that has deleted it and reset the pointer. The
    // configuration is not cleared here; the tests that read one do that themselves.
    void TearDown() override {
        delete daemon;
        Machine::clear_machine_table();
        LogCaptureTest::TearDown();
    }

    cm* daemon = nullptr;
};

// Encodes an element, turns the same stream round and decodes what was written. The decoder picks
// the class of the new object, and the cast yields null when that is not `T`, so a caller's null
// check is also the check of the class.
template <class T>
T* roundTrip(Context& sent) {
    CvStream s(XDR_ENCODE);
    EXPECT_EQ(s.route(sent), 1);
    // Ends the record and sends it at once; without it the decoding side would have no complete
    // record to read.
    EXPECT_TRUE(s.endofrecord(TRUE));
    s.decode();
    // Starts as null so that decoding has to create the object instead of filling an existing one.
    Element* e = nullptr;
    EXPECT_EQ(Element::route_decode(s, e), 1);
    return dynamic_cast<T*>(e);
}

// A transaction the daemon sends, which it never delivers here.
class SentTransaction : public OutboundTransAction {
public:
    SentTransaction() : OutboundTransAction(CMnotifyCmd, CvStreamSocket) {}
    void do_command() override {}
};

TEST_F(CentralManagerTest, ConstructionMakesTheDaemonTheProcessObjectWithItsHooks) {
    EXPECT_EQ(cm::thecm, daemon);
    ASSERT_EQ(CvNetProcess::theCvNetProcess, daemon);
    // The library reaches the hooks through its process object.
    CvNetProcess& process = *CvNetProcess::theCvNetProcess;
    EXPECT_STREQ(process.myName(), "Corv_negotiator");
    EXPECT_STREQ(process.myDebugName(), "cm_debug");
    EXPECT_STREQ(process.myDCEName(), "Corv_negotiator_DCE");
    EXPECT_EQ(process.transactionOrigin(), CV_XactCM);
    EXPECT_EQ(process.default_timer_interval(), 60);
    // The route flag of a transaction made now must carry this daemon's origin, which
    // `route_daemon` takes out of it.
    SentTransaction sent;
    EXPECT_EQ(route_daemon(sent.routeFlag()), static_cast<unsigned int>(CV_XactCM));
    EXPECT_EQ(daemon->max_top_dogs, 1);
    EXPECT_EQ(daemon->max_steps_running_per_machine, 2147483647);
    // No scheduler exists until the parameter pass has chosen its kind.
    EXPECT_EQ(daemon->the_scheduler, nullptr);
    EXPECT_NE(daemon->globalCMFairShareHashtable, nullptr);
    EXPECT_EQ(daemon->qzsched_log_fd, -1);
}

TEST_F(CentralManagerTest, LibraryObjectsAreTheCentralManagersOwn) {
    // The calls name only the library's classes, as library code does; the casts show that the
    // derived ones come back.
    Step* step = Step::allocate();
    Job* job = Job::allocate();
    EXPECT_NE(dynamic_cast<cmStep*>(step), nullptr);
    EXPECT_NE(dynamic_cast<cmJob*>(job), nullptr);
    delete step;
    delete job;
}

TEST_F(CentralManagerTest, DecodedStepsJobsAndMachinesComeBackAsCentralManagerClasses) {
    // What is sent is the library's class, and only the receiving side turns it into the central
    // manager's.
    JobStep step;
    step.id("node1.7.0");
    cmStep* got_step = roundTrip<cmStep>(step);
    ASSERT_NE(got_step, nullptr);
    EXPECT_EQ(got_step->id(), "node1.7.0");
    got_step->get_ref("test");
    got_step->rel_ref("test");

    Job job;
    job.id("node1.7");
    cmJob* got_job = roundTrip<cmJob>(job);
    ASSERT_NE(got_job, nullptr);
    EXPECT_EQ(got_job->id(), "node1.7");
    got_job->get_ref("test");
    got_job->rel_ref("test");

    CvMachine machine;
    machine.name = "node3";
    cmMachine* got_machine = roundTrip<cmMachine>(machine);
    ASSERT_NE(got_machine, nullptr);
    EXPECT_STREQ(got_machine->name.data(), "node3");
    got_machine->get_ref("test");
    got_machine->rel_ref("test");
}

TEST_F(CentralManagerTest, MachinesAreNumberedInCreationOrderUnderTheNumberLock) {
    // Counted from the current value, since the test does not depend on how many machines were
    // numbered before. Starting at 4, say, the two get 4 and 5 and the counter ends at 6.
    const int before = daemon->MachineNumber;
    cmMachine first;
    cmMachine second;
    EXPECT_EQ(first.index_number, before);
    EXPECT_EQ(second.index_number, before + 1);
    EXPECT_EQ(daemon->MachineNumber, before + 2);
}

TEST_F(CentralManagerTest, CommandTableServesTheCentralManagersCodes) {
    daemon->initialize(0, nullptr);
    int count = 0;
    const InboundCommand* rows = inbound_commands(&count);
    // There are more rows than classes because several codes can share a class: 31 and 147 both
    // run QueryJobs. A row added to the table changes this count, and the one below if its class
    // is new.
    EXPECT_EQ(count, 71);
    std::set<std::string> classes;
    for (int i = 0; i < count; ++i) {
        classes.insert(rows[i].transaction_class);
        if (i > 0) {
            // Strictly rising codes also rule out two rows for the same code.
            EXPECT_LT(rows[i - 1].code, rows[i].code);
        }
    }
    EXPECT_EQ(classes.size(), 63u);

    struct Case {
        int code;
        const char* name;
        const char* transaction_class;
    };
    // Name and class are checked separately because neither settles the other: 19 and 23 share a
    // name but differ in class, while 9 and 175 share a class under two names.
    const Case cases[] = {
        {31, "QueryJobs", "QueryJobs"},           {147, "QueryJobSchedd", "QueryJobs"},
        {9, "JobStarted", "JobStartedCommand"},   {175, "RemoteJobStarted", "JobStartedCommand"},
        {19, "ScheddInfo", "ScheddInfoInboundTransaction"}, {23, "ScheddInfo", "ScheddInfoCommand"},
        {153, "sendFairShareData", "SendFairShareDataInboundTransaction"},
        {179, "RemoteStartingJob", "JobStartingInboundTransaction"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        const InboundCommand* row = inbound_command(c.code);
        ASSERT_NE(row, nullptr);
        EXPECT_STREQ(row->name, c.name);
        EXPECT_STREQ(row->transaction_class, c.transaction_class);
    }
    EXPECT_EQ(inbound_command(3), nullptr);   // JobStartCmd: only sent
    EXPECT_EQ(inbound_command(67), nullptr);  // CMnotifyCmd: the master's
}

TEST_F(CentralManagerTest, CodeWhoseClassIsNotBuiltIsRefusedAndLoggedOnce) {
    daemon->initialize(0, nullptr);
    CvStream s(XDR_ENCODE);
    EXPECT_EQ(daemon->commandTable().entry(JobBindCmd), nullptr);
    // Each run is refused with 0, but only the first for a code is logged: two runs of 126 give
    // one line, and the single run of 3 still gets its own.
    EXPECT_EQ(daemon->commandTable().run(JobBindCmd, s, nullptr, nullptr), 0);
    EXPECT_EQ(daemon->commandTable().run(JobBindCmd, s, nullptr, nullptr), 0);
    EXPECT_EQ(daemon->commandTable().run(JobStartCmd, s, nullptr, nullptr), 0);
    EXPECT_EQ(sink.count("(126); refused"), 1);
    EXPECT_EQ(sink.count("(3); refused"), 1);
}

TEST_F(CentralManagerTest, PortsAndUnixPathWithoutConfiguration) {
    EXPECT_EQ(daemon->netprocessStreamPort(), 9614);
    EXPECT_EQ(daemon->netprocessCollectorStreamPort(), 9612);
    // Copied into a string, so the comparison is of the text and not of pointers.
    const std::string first = daemon->netprocessUnixPath();
    EXPECT_EQ(first, daemon->netprocessUnixPath());
}

TEST_F(CentralManagerTest, PortsAndUnixPathFollowTheClusterOnce) {
    ConfigErrors errors;
    ASSERT_TRUE(CvConfig::read_config_text("CM_STREAM_PORT = 19614\nCM_COLLECTOR_STREAM_PORT = 19612\n"
                                           "COMM_DIRECTORY = /var/one\n",
                                           "first", errors));
    EXPECT_EQ(daemon->netprocessStreamPort(), 19614);
    EXPECT_EQ(daemon->netprocessCollectorStreamPort(), 19612);
    const std::string path = daemon->netprocessUnixPath();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(path.rfind("/var/one/", 0), 0u) << path;
    // The path was settled by the first call, so a later COMM_DIRECTORY must not move it.
    ASSERT_TRUE(CvConfig::read_config_text("COMM_DIRECTORY = /var/two\n", "second", errors));
    EXPECT_EQ(path, daemon->netprocessUnixPath());
    CvConfig::clear_configuration();
}

TEST_F(CentralManagerTest, AdministratorNamesCompareExactly) {
    ConfigErrors errors;
    ASSERT_TRUE(CvConfig::read_config_text("ADMINISTRATOR_LIST = root corvadm\n", "admins", errors));
    struct Case {
        const char* name;
        int expected;
    };
    // "CorvAdm" differs from a listed name only in case, and "corv" is only the beginning of one;
    // neither may match.
    for (const Case& c : {Case{"corvadm", 1}, Case{"root", 1}, Case{"CorvAdm", 0}, Case{"corv", 0}}) {
        string name(c.name);
        EXPECT_EQ(daemon->admin_uidcmp(name), c.expected) << c.name;
    }
    CvConfig::clear_configuration();
}

// The configuration stores the local machine under its official name; a
// host whose own name is an alias of it still finds its machine there. The
// test thread gets a host name of its own (a UTS namespace) for the case.
TEST_F(CentralManagerTest, OwnMachineIsFoundUnderItsOfficialNameWhenTheHostNameIsAnAlias) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a UTS namespace";
    // Taken before the host name is changed, so the stanza carries the official name and not the
    // alias.
    const std::string official = official_hostname().data();
    const std::string text = "machine " + official + " {\n}\n";
    ConfigErrors errors;
    ASSERT_TRUE(CvConfig::read_config_text(text.c_str(), "own", errors)) << errors.text().data();
    // Zeroed and filled to one byte less than its size, so the name is terminated even if it was
    // cut short.
    char host[256] = {0};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    // Moves only the calling thread to a UTS namespace of its own, so the rename below does not
    // reach the host.
    ASSERT_EQ(unshare(CLONE_NEWUTS), 0);
    // Linux allows 64 bytes for a host name; the prefix of 14 and at most 30 of the official name
    // stay within that.
    const std::string alias = "corv-alias-of-" + official.substr(0, 30);
    ASSERT_EQ(sethostname(alias.c_str(), alias.size()), 0);

    daemon->init_cm();

    auto* own = dynamic_cast<cmMachine*>(Machine::find_machine(official.c_str()));
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(own->flagIsSet(cmMachine::COLLECTOR_CONTACT));
    // Gives back the reference that the lookup returned.
    own->rel_ref(nullptr);
    CvConfig::clear_configuration();
    // The later tests of this thread see the host's own name again.
    EXPECT_EQ(sethostname(host, strlen(host)), 0);
}

TEST_F(CentralManagerTest, TopDogsAreCountedOncePerCoscheduledPair) {
    cmStep plain;
    cmStep primary;
    primary.stepVars().setFlag(STEPVARS_FLAG_COSCHEDULE, true);
    cmStep secondary;
    secondary.stepVars().setFlag(STEPVARS_FLAG_COSCHEDULE, true);
    secondary.secondary_coschedule_step = true;
    // Only a coscheduled step's secondary mark keeps its top dog out.
    cmStep marked_alone;
    marked_alone.secondary_coschedule_step = true;
    // An allocation that is not a top dog, to show that the count passes over such entries.
    ResourceAllocation other;
    // A top dog holds a reference on its step: these steps live on the stack.
    for (cmStep* s : {&plain, &primary, &secondary, &marked_alone}) s->get_ref(nullptr);
    TopDog of_plain(&plain), of_primary(&primary), of_secondary(&secondary), of_marked(&marked_alone);

    struct Case {
        const char* what;
        std::vector<ResourceAllocation*> allocations;
        int expected;
    };
    // The secondary of a pair is left out even when its primary is not in the list, so it counts 0
    // alone. `marked_alone` has the secondary mark without the coschedule flag and counts like a
    // plain step, which gives 2 in the last case.
    const Case cases[] = {
        {"no allocations", {}, 0},
        {"no top dogs", {&other, nullptr, &other}, 0},
        {"a coscheduled pair", {&of_primary, &other, &of_secondary}, 1},
        {"a secondary alone", {&of_secondary}, 0},
        {"plain steps and nulls", {nullptr, &of_plain, &of_marked, nullptr}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        daemon->resource_allocation_list.clear();
        for (ResourceAllocation* a : c.allocations) daemon->resource_allocation_list.insert(a);
        EXPECT_EQ(daemon->countOfTopDogs(), c.expected);
    }
    // The list holds pointers to objects on this stack frame, so it is emptied before they go and
    // before `TearDown` deletes the daemon.
    daemon->resource_allocation_list.clear();
}

// The fair share table logs its creation while the daemon is being constructed, so the D_FAIRSHARE
// flag has to be on before `SetUpDaemon`. That is why this `SetUp` skips the parent's and calls
// `LogCaptureTest` directly.
class CentralManagerFairShareTest : public CentralManagerTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        printer.setFlags(D_FAIRSHARE);
        SetUpDaemon();
    }
};

TEST_F(CentralManagerFairShareTest, DaemonTableIsNamedLoggedAndGivesBackItsRecords) {
    cmFairShareHashtable* table = daemon->globalCMFairShareHashtable;
    ASSERT_NE(table, nullptr);
    EXPECT_STREQ(table->fshName().data(), "globalCMFairShareHashtable");
    EXPECT_EQ(sink.count("FAIRSHARE: FairShareHashtable globalCMFairShareHashtable has been created."), 1);

    auto* record = new FairShareData("alice", "user alice");
    // The test's own reference keeps the record alive after the table is gone, so that its count
    // can still be read.
    record->get_ref("test");
    table->lock("test");
    table->do_insert(record, "test");
    table->unlock("test");
    EXPECT_EQ(table->do_find("alice"), record);
    // One reference is the test's and one the table's. Deleting the daemon gives back the table's,
    // which leaves 1.
    EXPECT_EQ(record->display_ref(), 2);

    delete daemon;
    // Keeps `TearDown` from deleting the daemon a second time.
    daemon = nullptr;
    EXPECT_EQ(record->display_ref(), 1);
    record->rel_ref("test");
}

}  // namespace
