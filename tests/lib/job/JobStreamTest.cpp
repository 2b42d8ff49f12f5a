/*
 * Sends jobs, steps, nodes and network statements through an in-memory CvStream and checks what
 * arrives. The usual path is to encode an object, close the record with endofrecord(), turn the
 * stream to reading with decode(), and let route_decode() build or fill the receiving object. The
 * fixture registers allocation functions that decide the class of decoded jobs and steps, and
 * sampleJob() supplies the object most job tests send. Other tests compare bytes: a received
 * object must encode as the sent one did, and the sample job must match a pinned length and hash.
 * The rest offer bad values to insert() and decode() and check that these are refused.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "job/Job.h"
#include "job/AdapterReqList.h"
#include "job/ClusterInfo.h"
#include "job/CvLimit.h"
#include "job/JobStep.h"
#include "sdo/CvStream.h"
#include "util/MadeOnWrite.h"

namespace {

// The program's own classes, which decoded objects must come back as.
struct ProgramStep : JobStep {
    // Has the signature of the Step::_allocFcn hook. The sample job is built from plain JobStep
    // objects, so a ProgramStep on the receiving side proves that the decoder went through the
    // hook.
    static Step* make() { return new ProgramStep; }
};
struct ProgramJob : Job {
    static Job* make() { return new ProgramJob; }
};

// The allocation hooks are static members shared by the whole program. They are set before a test
// and cleared after it, so that tests outside this fixture do not get these classes.
class JobStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        Step::_allocFcn = &ProgramStep::make;
        Job::_allocFcn = &ProgramJob::make;
    }
    void TearDown() override {
        Step::_allocFcn = nullptr;
        Job::_allocFcn = nullptr;
    }

    // A job of two steps with something in every kind of field.
    static Job* sampleJob() {
        // The job is returned with one reference, taken under the name "test", which the caller
        // must give back with rel_ref("test").
        Job* job = new Job;
        job->id("node1.example.7");
        job->number(7);
        job->name("sample");
        job->queued(1700000000);
        job->scheddHost("node1.example");
        job->submitHost("login.example");
        job->credential().uname("alice");
        job->credential().uid(1001);
        job->credential().gid(100);
        job->credential().gname("users");
        for (int i = 0; i < 2; i++) {
            auto* step = new JobStep;
            step->name(i == 0 ? "prep" : "run");
            step->prio(60 + i);
            step->mode(i == 0 ? Step::SERIAL : Step::PARALLEL);
            step->setFlag(Step::FLAG_USER_HOLD);
            step->dependency(i == 0 ? "" : "(prep == 0)");
            step->setMessages("waiting");
            // 5000000000 is above 4294967295, so a date cut to 32 bits on the way would show.
            step->holdUntil(5000000000L);
            StepVars& v = step->stepVars();
            v.jobClass = "batch";
            v.setAccount("acct1");
            v.userPriority = 70;
            v.notification = StepVars::NOTIFY_ERROR;
            v.start_date = 1700000100;
            v.blockingKind = StepVars::BLOCKING_VALUE;
            v.blocking = 4;
            v.wallClockLimit.set(3600, 3000);
            // 8 << 30 and 4 << 30 do not fit in 32 bits either, so this limit tests the full width
            // in the same way.
            v.processLimitsForWrite().stack.set(8L << 30, 4L << 30);
            v.envRef.addEntry("A=1");
            v.envRef.addEntry("B=two words");
            v.qzShapeForWrite().parse("1x2x3x4x5");
            v.setFlag(STEPVARS_FLAG_COSCHEDULE, true);
            auto* node = new Node;
            node->name("n0");
            node->instances(2, 4);
            node->requirements("(Arch == \"x86_64\")");
            node->addResourceReq("Scratch", 64);
            auto* task = new Task;
            task->name("t0");
            task->numTasks(8);
            task->addResourceReq("ConsumableMemory", 1024);
            node->addTask(task);
            step->addNode(node);
            // Joining the job is what ties a step to it: the tests set no step number or id, yet
            // expect both after decoding.
            job->addStep(step);
        }
        job->get_ref("test");
        return job;
    }
};

TEST_F(JobStreamTest, JobWithStepsRoundTripsAsTheRegisteredClasses) {
    Job* sent = sampleJob();
    {
        // One step gets a reservation id and the other a yarro id, so both fields are sent once
        // filled and once empty. getFirstJobStep() positions the link that getNextJobStep() moves
        // on, so the two calls must stay in this order.
        UiLink<JobStep>* at = nullptr;
        sent->getFirstJobStep(at)->requestedReservationId(string("node1.example.3.r"));
        sent->getNextJobStep(at)->yarroJobID(string("4711"));
    }
    CvStream s(XDR_ENCODE);
    ASSERT_EQ(s.route(*sent), 1);
    // The record has to be closed before decode() turns the same stream round to read what was
    // written.
    ASSERT_TRUE(s.endofrecord(TRUE));
    s.decode();
    // A null pointer asks route_decode() to create the object itself, of the class the hook
    // supplies.
    Element* e = nullptr;
    ASSERT_EQ(Element::route_decode(s, e), 1);
    auto* got = dynamic_cast<ProgramJob*>(e);
    ASSERT_NE(got, nullptr);
    got->get_ref("test");

    EXPECT_EQ(got->id(), "node1.example.7");
    EXPECT_EQ(got->number(), 7);
    EXPECT_EQ(got->name(), "sample");
    EXPECT_EQ(got->queued(), 1700000000);
    EXPECT_EQ(got->scheddHost(), "node1.example");
    EXPECT_EQ(got->submitHost(), "login.example");
    EXPECT_EQ(got->credential().uname(), "alice");
    EXPECT_EQ(got->credential().uid(), 1001u);
    EXPECT_EQ(got->credential().gname(), "users");
    ASSERT_EQ(got->stepCount(), 2);

    UiLink<JobStep>* link = nullptr;
    int i = 0;
    for (JobStep* step = got->getFirstJobStep(link); step; step = got->getNextJobStep(link), i++) {
        SCOPED_TRACE(i);
        EXPECT_NE(dynamic_cast<ProgramStep*>(step), nullptr);
        EXPECT_EQ(step->job(), got);
        EXPECT_EQ(step->number(), i);
        // A step's id is the job's id, a dot and the step's number: job node1.example.7 has the
        // steps node1.example.7.0 and node1.example.7.1.
        EXPECT_EQ(step->id(), i == 0 ? "node1.example.7.0" : "node1.example.7.1");
        EXPECT_EQ(step->name(), i == 0 ? "prep" : "run");
        EXPECT_EQ(step->yarroJobID(), i == 0 ? "" : "4711");
        EXPECT_EQ(step->requestedReservationId(), i == 0 ? "node1.example.3.r" : "");
        // The step's priority (60 or 61) differs from its user priority (70), so a mix-up of the
        // two fields would be seen.
        EXPECT_EQ(step->prio(), 60 + i);
        EXPECT_EQ(step->mode(), i == 0 ? Step::SERIAL : Step::PARALLEL);
        EXPECT_TRUE(step->systemHold());
        EXPECT_EQ(step->holdUntil(), 5000000000L);
        string messages;
        EXPECT_EQ(step->getMessages(messages), "waiting");
        const StepVars& v = step->stepVars();
        EXPECT_EQ(v.jobClass, "batch");
        EXPECT_EQ(v.account(), "acct1");
        EXPECT_EQ(v.userPriority, 70);
        EXPECT_EQ(v.notification, StepVars::NOTIFY_ERROR);
        EXPECT_EQ(v.start_date, 1700000100);
        EXPECT_EQ(v.blocking, 4);
        EXPECT_EQ(v.wallClockLimit.hard(), 3600);
        EXPECT_EQ(v.wallClockLimit.soft(), 3000);
        EXPECT_EQ(v.processLimits().stack.hard(), 8L << 30);
        // sampleJob() set the stack limit alone; a limit next to it that was never set still reads
        // -1, unlimited.
        EXPECT_EQ(v.processLimits().cpu.hard(), -1);
        ASSERT_NE(v.envRef.list(), nullptr);
        ASSERT_EQ(v.envRef.list()->size(), 2);
        EXPECT_EQ((*v.envRef.list())[1], "B=two words");
        EXPECT_EQ(v.qzShape().text(), "1x2x3x4x5");
        EXPECT_TRUE(v.coschedule());
        Node* node = step->firstNode();
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->name(), "n0");
        EXPECT_EQ(node->maxInstances(), 4);
        EXPECT_EQ(node->requirements(), "(Arch == \"x86_64\")");
        Task* task = node->getFirstTask();
        ASSERT_NE(task, nullptr);
        EXPECT_EQ(task->numTasks(), 8);
        CvResourceReq* req = task->getResourceReq("consumablememory");
        ASSERT_NE(req, nullptr);
        EXPECT_EQ(req->amount(), 1024u);
        // The node's Scratch and the task's ConsumableMemory must not end up in each other's
        // lists.
        EXPECT_EQ(task->getResourceReq("scratch"), nullptr);
        CvResourceReq* nodeReq = node->getResourceReq("scratch");
        ASSERT_NE(nodeReq, nullptr);
        EXPECT_EQ(nodeReq->amount(), 64u);
        EXPECT_EQ(node->resourceReqs().list.size(), 1);
    }
    got->rel_ref("test");
    sent->rel_ref("test");
}

// A job's fields are found by their identifier names too.
TEST_F(JobStreamTest, AJobAnswersItsFieldsByName) {
    Job job;
    job.number(42);
    job.name(string("nightly"));
    int number = 0;
    Element* e = job.fetch("CV_VarJobNumber");
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->to_int(number));
    EXPECT_EQ(number, 42);
    // An element returned by fetch() belongs to the caller, who has to deallocate it.
    e->deallocate();
    e = job.fetch("CV_VarJobName");
    ASSERT_NE(e, nullptr);
    string name;
    EXPECT_STREQ(e->to_string(name).data(), "nightly");
    e->deallocate();
    // CV_VarStepID is a real identifier but not one of a job's fields, and "Number" lacks the
    // prefix. Unknown, empty and null names all give null.
    for (const char* unknown : {"CV_VarStepID", "Number", "", static_cast<const char*>(nullptr)})
        EXPECT_EQ(job.fetch(unknown), nullptr) << (unknown ? unknown : "null");
}

// The job's step type travels only for an interactive job, so a batch job's
// form is the pinned one below; a value other than the two is refused.
TEST_F(JobStreamTest, AnInteractiveJobKeepsItsStepTypeOverTheWire) {
    for (int type : {Job::BATCH, Job::INTERACTIVE}) {
        SCOPED_TRACE(type);
        Job* sent = sampleJob();
        sent->stepType(type);
        CvStream out(XDR_ENCODE);
        ASSERT_EQ(out.route(*sent), 1);
        ASSERT_TRUE(out.endofrecord(TRUE));
        out.decode();
        Element* e = nullptr;
        ASSERT_TRUE(Element::route_decode(out, e));
        auto* got = dynamic_cast<Job*>(e);
        ASSERT_NE(got, nullptr);
        got->get_ref("test");
        EXPECT_EQ(got->stepType(), type);
        got->rel_ref("test");
        sent->rel_ref("test");
    }
    Job job;
    // A refused value returns 0 and leaves the field as it was; an accepted one returns 1. The
    // element is not deallocated here, unlike one obtained from fetch().
    EXPECT_EQ(job.insert(CV_VarJobStepType, Element::allocate_int(2)), 0);
    EXPECT_EQ(job.stepType(), Job::BATCH);
    EXPECT_EQ(job.insert(CV_VarJobStepType, Element::allocate_int(Job::INTERACTIVE)), 1);
    EXPECT_EQ(job.stepType(), Job::INTERACTIVE);
}

// The text of each of a job's own fields, as fetch() gives them.
std::vector<std::string> jobFields(Job& job) {
    std::vector<std::string> texts;
    for (CV_Specification id : {CV_VarJobJobId, CV_VarJobNumber, CV_VarJobName, CV_VarJobQDate, CV_VarJobCompleted,
                                CV_VarJobSchedd, CV_VarJobSubmitHost, CV_VarJobCommandFile, CV_VarJobStepType}) {
        Element* e = job.fetch(id);
        string text;
        if (e) e->to_string(text);
        texts.push_back(std::string(specification_name(id).data()) + "=" + (e ? text.data() : "<none>"));
        if (e) e->deallocate();
    }
    return texts;
}

// The fields a job keeps in its part of rare fields go out and come back
// as they were, each alone and all together, and the job read from the
// stream goes out again as the same bytes. Only a value other than the
// default makes the part, on either side.
TEST_F(JobStreamTest, TheRarelyWrittenFieldsTravelAsTheyWere) {
    struct Case {
        const char* what;
        std::function<void(Job&)> set;
        bool makes_part;
    };
    const Case cases[] = {
        {"none of them", [](Job&) {}, false},
        {"the defaults written", [](Job& j) {
             // Writing a default over a default must not create the part, or a job that was merely
             // touched would grow by it.
             j.completed(0);
             j.commandFile("");
             j.stepType(Job::BATCH);
         }, false},
        {"a completion date", [](Job& j) { j.completed(1700000900); }, true},
        {"a command file", [](Job& j) { j.commandFile("#!/bin/sh\n#@ job_name = sample\n#@ queue\n"); }, true},
        {"an interactive job", [](Job& j) { j.stepType(Job::INTERACTIVE); }, true},
        {"all of them", [](Job& j) {
             j.completed(1700000900);
             j.commandFile("#@ queue\n");
             j.stepType(Job::INTERACTIVE);
         }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Job* sent = sampleJob();
        c.set(*sent);
        // Checked before the job is sent, so that a part made by the encoding itself could not be
        // taken for one made by the setters.
        EXPECT_EQ(sent->hasRareFields(), c.makes_part);
        CvStream out(XDR_ENCODE);
        ASSERT_EQ(out.route(*sent), 1);
        ASSERT_TRUE(out.endofrecord(TRUE));
        // The bytes are copied now, before the stream is turned round and read, to compare with
        // the second encoding below.
        const std::string sent_bytes(out.memory_data(), out.memory_size());
        out.decode();
        Element* e = nullptr;
        ASSERT_EQ(Element::route_decode(out, e), 1);
        auto* got = dynamic_cast<Job*>(e);
        ASSERT_NE(got, nullptr);
        got->get_ref("test");
        EXPECT_EQ(jobFields(*got), jobFields(*sent));
        EXPECT_EQ(got->hasRareFields(), c.makes_part);
        CvStream again(XDR_ENCODE);
        ASSERT_EQ(again.route(*got), 1);
        ASSERT_TRUE(again.endofrecord(TRUE));
        // Equal bytes cover more than jobFields() does: a change in the steps or the credential
        // would show here too.
        EXPECT_EQ(std::string(again.memory_data(), again.memory_size()), sent_bytes);
        got->rel_ref("test");
        sent->rel_ref("test");
    }
}

// A job takes a cluster record over and frees the one it held before
// (leak checkers see one not freed); clearing it on a job that never had
// one makes no part.
TEST_F(JobStreamTest, AJobKeepsTheLastClusterRecordGiven) {
    Job job;
    // Clearing a record that is not there must be a no-op and not allocate the part just to store
    // null.
    job.clusterInfo(nullptr);
    EXPECT_FALSE(job.hasRareFields());
    auto* first = new ClusterInfo;
    first->setSchedulingCluster("east");
    job.clusterInfo(first);
    ASSERT_EQ(job.clusterInfo(), first);
    auto* second = new ClusterInfo;
    second->setSchedulingCluster("west");
    // This call frees first, so that pointer must not be used from here on. The checks below go
    // through the job's accessor instead.
    job.clusterInfo(second);
    ASSERT_NE(job.clusterInfo(), nullptr);
    EXPECT_EQ(job.clusterInfo()->schedulingCluster(), "west");
    job.clusterInfo(nullptr);
    EXPECT_EQ(job.clusterInfo(), nullptr);
}

TEST_F(JobStreamTest, StepRefusesAStateOutsideTheCodes) {
    JobStep step;
    // 27 is refused with 0, while the running state is accepted with 1 and then seen through both
    // readers.
    EXPECT_EQ(step.insert(CV_VarStepState, Element::allocate_int(27)), 0);
    EXPECT_EQ(step.insert(CV_VarStepState, Element::allocate_int(Step::STATE_RUNNING)), 1);
    EXPECT_EQ(step.state(), Step::STATE_RUNNING);
    EXPECT_EQ(step.stateForQuery(), Step::STATE_RUNNING);
}

// A limit's kind from a peer is one of the codes or refused.
TEST_F(JobStreamTest, ALimitRefusesAKindOutsideTheCodes) {
    // -1 and LIMIT_CKPT_TIME + 1 lie just outside the two ends of the accepted codes, and 11281
    // lies far outside.
    for (int kind : {-1, CvLimit::LIMIT_CKPT_TIME + 1, 11281}) {
        LimitRecord record;
        EXPECT_EQ(record.insert(CV_VarLimitResource, Element::allocate_int(kind)), 0) << kind;
    }
    LimitRecord record;
    EXPECT_EQ(record.insert(CV_VarLimitResource, Element::allocate_int(CvLimit::LIMIT_WALL_CLOCK)), 1);
}

// The bytes a job goes out as are what the peers read: the form is pinned by
// its length and a checksum, so a change of how the objects hold their
// fields cannot change it unnoticed. Both are of a run of the sample job,
// and change only with a deliberate change of the form.
TEST_F(JobStreamTest, TheEncodedFormOfAJobStaysAsPeersReadIt) {
    Job* sent = sampleJob();
    // Adds limits and paths to both steps that sampleJob() leaves unset, so that the pinned bytes
    // cover them as well. A change to sampleJob() itself also changes the length and the hash
    // below.
    sent->stepList().list.traverse([](JobStep* step) {
        StepVars& v = step->stepVars();
        v.processLimitsForWrite().cpu.set(7200, 3600);
        // A limit of 0 is a real value, distinct from the -1 of an unset limit, and must be
        // encoded as such.
        v.processLimitsForWrite().core.set(0, 0);
        v.ckptTimeLimitForWrite().set(600, 300);
        v.wallClockLimitSubmitted.set(3600, 3000);
        v.initialDir = "/home/alice/a/working/directory/longer/than/inline";
        v.outputFile = "/dev/null";
    });
    CvStream s(XDR_ENCODE);
    ASSERT_EQ(s.route(*sent), 1);
    ASSERT_TRUE(s.endofrecord(TRUE));
    uint64_t hash = 1469598103934665603ull;
    for (size_t i = 0; i < s.memory_size(); ++i) {
        // The cast matters where char is signed: a byte of 0x80 or more would be sign-extended and
        // change the upper bits of the hash. As the XOR comes before the multiplication, the order
        // of the bytes counts too; overflow of the unsigned product simply wraps.
        hash ^= static_cast<unsigned char>(s.memory_data()[i]);
        hash *= 1099511628211ull;
    }
    EXPECT_EQ(s.memory_size(), 5900u);
    EXPECT_EQ(hash, 7054729577730758607ull);
    sent->rel_ref("test");
}

// ---- a node's and a task's requirement lists ----

// What the lists of a node of one task hold before they are sent.
struct RequirementCase {
    const char* name;
    // Called once the task is already in the node, so a case can change either of them. The
    // lambdas in the table capture nothing, which lets them convert to this plain function
    // pointer.
    void (*shape)(Node& node, Task& task);
};

// The last two cases have no requirement but a flag set on the list. Such a list still has
// something to send and must not be treated as absent.
const RequirementCase kRequirementCases[] = {
    {"no requirements", [](Node&, Task&) {}},
    {"the node's only", [](Node& n, Task&) { n.addResourceReq("Scratch", 64); }},
    {"the task's only, in order",
     [](Node&, Task& t) {
         // Memory is added before Cpus, against alphabetical order, so a list that got sorted on
         // the way would be noticed.
         t.addResourceReq("ConsumableMemory", 1024);
         t.addResourceReq("ConsumableCpus", 2);
     }},
    {"both",
     [](Node& n, Task& t) {
         n.addResourceReq("Licence", 1);
         t.addResourceReq("ConsumableCpus", 4);
     }},
    {"an empty node list that asks to be looked up", [](Node& n, Task&) { n.mutableResourceReqs().doLocate(); }},
    {"an empty task list that owns its members", [](Node&, Task& t) { t.mutableResourceReqs().isOwner(); }},
};

// The stream form of the node, with the lists' own flags written as they are.
std::vector<char> nodeBytes(Node& node) {
    CvStream s(XDR_ENCODE);
    // Both settings have to be made before the node is routed, as they affect how its lists are
    // written.
    s.setRouteListLocate(2);
    s.setRouteListOwner(2);
    // EXPECT is used because an ASSERT needs a function returning void, and this one returns the
    // bytes.
    EXPECT_EQ(s.route(node), 1);
    EXPECT_TRUE(s.endofrecord(TRUE));
    return std::vector<char>(s.memory_data(), s.memory_data() + s.memory_size());
}

std::vector<std::string> requirementsOf(const ResourceReqList& list) {
    std::vector<std::string> out;
    // Reads the list in its own order as name=amount, so comparing two results also compares
    // order.
    list.list.traverse([&out](CvResourceReq* r) { out.push_back(std::string(r->name().data()) + "=" +
                                                                std::to_string(r->amount())); });
    return out;
}

// Each requirement, and a list's flags, arrive as they were sent, and the
// node received writes what the node sent: with no requirement or with
// some, whether the lists were ever made or not.
TEST_F(JobStreamTest, ANodesAndItsTasksRequirementsTravelAsTheyWereSent) {
    for (const RequirementCase& c : kRequirementCases) {
        SCOPED_TRACE(c.name);
        Node sent;
        sent.name("n0");
        auto* task = new Task;
        task->name("t0");
        sent.addTask(task);
        c.shape(sent, *task);
        const std::vector<char> bytes = nodeBytes(sent);

        Node got;
        // The stream is built over the caller's buffer, so bytes is kept alive and unchanged while
        // in is being read.
        CvStream in(bytes.data(), bytes.size());
        // Here the pointer is not null: the decode fills this existing node and does not create
        // one.
        Element* into = &got;
        ASSERT_EQ(Element::route_decode(in, into), 1);
        ASSERT_NE(got.getFirstTask(), nullptr);
        EXPECT_EQ(requirementsOf(got.resourceReqs()), requirementsOf(sent.resourceReqs()));
        EXPECT_EQ(requirementsOf(got.getFirstTask()->resourceReqs()), requirementsOf(task->resourceReqs()));
        // requirementsOf() does not see the list flags; encoding the received node again is what
        // checks them.
        EXPECT_EQ(nodeBytes(got), bytes) << "the received node's stream form";
    }
}

// A list made for writing and left empty writes as no list at all, and a
// requirement is found in the list it was added to only.
TEST_F(JobStreamTest, AnEmptyRequirementListWritesAsNone) {
    Node untouched, emptied;
    untouched.addTask(new Task);
    emptied.addTask(new Task);
    // The calls are made for their side effect alone: each gives its object a list of its own,
    // which then stays empty.
    emptied.mutableResourceReqs();
    emptied.getFirstTask()->mutableResourceReqs();
    EXPECT_EQ(nodeBytes(emptied), nodeBytes(untouched));
    EXPECT_EQ(untouched.getResourceReq("Scratch"), nullptr);
    EXPECT_EQ(untouched.getFirstTask()->getFirstResourceReq(), nullptr);
    // Reading the list of a node that never had one must work without creating it, and shows an
    // empty list.
    EXPECT_EQ(untouched.resourceReqs().list.size(), 0);

    untouched.getFirstTask()->addResourceReq("Scratch", 3);
    EXPECT_EQ(untouched.getResourceReq("scratch"), nullptr);
    ASSERT_NE(untouched.getFirstTask()->getResourceReq("scratch"), nullptr);
    EXPECT_EQ(untouched.getFirstTask()->getFirstResourceReq()->amount(), 3u);
    // The default list is shared by the objects that have none of their own. A write that reached
    // it would show up as a requirement on all of them.
    EXPECT_EQ(MadeOnWrite<ResourceReqList>::sharedDefault().list.size(), 0) << "the shared empty list stays empty";
}


// Every field of a network statement, as one line.
std::string statementText(const AdapterReq& r) {
    // The tests compare statements through this text alone, so a field added to AdapterReq has to
    // be added here or its loss would go unnoticed.
    std::ostringstream s;
    s << r.name.data() << " " << r.comm.data() << " subsystem " << r._subsystem << " sharing " << r._sharing
      << " instances " << r.instances << " groups " << r.collectiveGroups << " buffers " << r.immediateSendBuffers
      << " buffer spec " << r.immedSendBuffSpec << " groups spec " << r.collGrpsSpec << " end points "
      << r.endPoints << " class " << r._service_class;
    return s.str();
}

std::vector<std::string> statementsOf(Step& step) {
    std::vector<std::string> texts;
    for (const AdapterReq& r : step.adapterStatements()) texts.push_back(statementText(r));
    return texts;
}

// Sets just the four fields given; the others keep the values that AdapterReq starts with.
AdapterReq statement(const char* name, const char* comm, AdapterReq::Subsystem subsystem, int instances) {
    AdapterReq r;
    r.name = name;
    r.comm = comm;
    r._subsystem = subsystem;
    r.instances = instances;
    return r;
}

// A step's network statements travel with it, in order and each field as
// it was; a step without any comes back without any (and goes out in the
// form pinned above).
TEST_F(JobStreamTest, NetworkStatementsTravelWithTheirStep) {
    // This statement gets a value in each field that statementText() prints, so a field dropped on
    // the way shows up.
    AdapterReq every = statement("tro_all", "MPI", AdapterReq::US, 2);
    every._sharing = AdapterReq::NOT_SHARED;
    every.collectiveGroups = 3;
    every.immediateSendBuffers = 4;
    every.immedSendBuffSpec = AdapterReq::BUFF_SPEC;
    every.collGrpsSpec = AdapterReq::GRPS_SPEC;
    every.endPoints = 5;
    every._service_class = AdapterReq::HIGH;
    AdapterReq ip = statement("en0", "LAPI", AdapterReq::IP, 1);
    ip._sharing = AdapterReq::STEP_SHARED;
    ip._service_class = AdapterReq::LOW;
    // 65535 is the largest instance count accepted; the next test has 65536 refused. The empty
    // comm must survive as well.
    AdapterReq one = statement("ib0_net", "", AdapterReq::US, 65535);

    Job* sent = sampleJob();
    UiLink<JobStep>* at = nullptr;
    JobStep* first = sent->getFirstJobStep(at);
    for (const AdapterReq& r : {every, ip, one}) first->addAdapterReq(r);
    const std::vector<std::string> expected = statementsOf(*first);

    CvStream s(XDR_ENCODE);
    ASSERT_EQ(s.route(*sent), 1);
    ASSERT_TRUE(s.endofrecord(TRUE));
    s.decode();
    Element* e = nullptr;
    ASSERT_EQ(Element::route_decode(s, e), 1);
    auto* got = dynamic_cast<Job*>(e);
    ASSERT_NE(got, nullptr);
    got->get_ref("test");
    UiLink<JobStep>* link = nullptr;
    JobStep* got_first = got->getFirstJobStep(link);
    ASSERT_NE(got_first, nullptr);
    EXPECT_EQ(statementsOf(*got_first), expected);
    JobStep* got_second = got->getNextJobStep(link);
    ASSERT_NE(got_second, nullptr);
    // Statements must stay with the step they were added to and not leak into the next one.
    EXPECT_EQ(got_second->adapterReqCount(), 0);
    got->rel_ref("test");
    sent->rel_ref("test");
}

// A statement list from a peer is taken whole or not at all: a list that
// does not decode fails the step's decode and leaves the statements the
// step had.
TEST_F(JobStreamTest, AStatementListThatDoesNotDecodeLeavesTheStepsStatements) {
    using Write = std::function<bool(CvStream&)>;
    // Makes a writer for one field: its code, then its value. The writer deallocates the value
    // after writing, so it may run once only, which holds because each case is encoded a single
    // time.
    auto field = [](CV_Specification id, Element* value) -> Write {
        return [id, value](CvStream& out) {
            // route() works on a variable it can refer to, hence the local copy of the code.
            int code = id;
            const bool ok = out.route(code) && value->route(out);
            value->deallocate();
            return ok;
        };
    };
    auto text = [](const char* t) { return Element::allocate_string(string(t)); };
    auto number = [](int v) { return Element::allocate_int(v); };
    struct Case {
        std::string what;
        std::vector<Write> fields;
        bool taken;
    };
    std::vector<Case> cases;
    cases.push_back({"a statement of its name and comm", {field(CV_VarAdapterReqName, text("tro_all")),
                                                          field(CV_VarAdapterReqComm, text("MPI"))}, true});
    cases.push_back({"an empty list", {}, true});
    cases.push_back({"a field before any name", {field(CV_VarAdapterReqComm, text("MPI"))}, false});
    cases.push_back({"a name that is no text", {field(CV_VarAdapterReqName, number(1))}, false});
    cases.push_back({"instances as text", {field(CV_VarAdapterReqName, text("tro_all")),
                                           field(CV_VarAdapterReqInstances, text("2"))}, false});
    struct Bad {
        CV_Specification id;
        int value;
    };
    // Each entry sends a good name first and then one bad value, so the refusal is due to that
    // value. Several lie just past a limit, such as 0 and 65536 for instances, and CV_VarStepID is
    // a code that is no field of a statement.
    for (Bad b : {Bad{CV_VarAdapterReqSubsystem, 2}, Bad{CV_VarAdapterReqSubsystem, -1},
                  Bad{CV_VarAdapterReqSharing, 3}, Bad{CV_VarAdapterReqInstances, 0},
                  Bad{CV_VarAdapterReqInstances, 65536}, Bad{CV_VarAdapterReqCollectiveGroups, -1},
                  Bad{CV_VarAdapterReqImmediateSendBuffers, -1}, Bad{CV_VarAdapterReqImmedSendBuffSpec, 2},
                  Bad{CV_VarAdapterReqCollGrpsSpec, -1}, Bad{CV_VarAdapterReqEndPoints, -1},
                  Bad{CV_VarAdapterReqServiceClass, 4}, Bad{CV_VarStepID, 0}})
        cases.push_back({std::string(specification_name(b.id).data()) + " " + std::to_string(b.value),
                         {field(CV_VarAdapterReqName, text("tro_all")), field(b.id, number(b.value))}, false});
    // Three names start three statements, one more than the limit of 2 set on the stream below.
    cases.push_back({"more statements than the stream's vector limit",
                     {field(CV_VarAdapterReqName, text("a")), field(CV_VarAdapterReqName, text("b")),
                      field(CV_VarAdapterReqName, text("c"))},
                     false});

    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        CvStream out(XDR_ENCODE);
        // The list is written by hand as its type, the fields and an end mark, since a real list
        // could not be made to hold these faults.
        int type = CV_AdapterReqListType, end = CV_VarEndOfContext;
        ASSERT_TRUE(out.route(type));
        for (Write& w : c.fields) ASSERT_TRUE(w(out));
        ASSERT_TRUE(out.route(end));
        ASSERT_TRUE(out.endofrecord(TRUE));
        out.decode();
        // Set after the stream has been turned to reading and before the step decodes from it, so
        // the limit applies to the incoming list.
        out.set_vector_limit(2);
        JobStep step;
        // The step already has a statement, so a decode that fails halfway can be told from one
        // that left the list alone.
        step.addAdapterReq(statement("kept", "MPI", AdapterReq::US, 1));
        EXPECT_EQ(step.decode(CV_VarStepAdapterReqs, out), c.taken ? 1 : 0);
        std::vector<std::string> expected{statementText(statement("kept", "MPI", AdapterReq::US, 1))};
        // A list that is taken replaces the old one and does not add to it, so an empty list
        // removes the kept statement.
        if (c.taken) expected.clear();
        // The accepted case sends just a name and a comm, so the subsystem US and the single
        // instance expected here are what a statement has when those fields are not sent.
        if (c.taken && !c.fields.empty()) expected.push_back(statementText(statement("tro_all", "MPI", AdapterReq::US, 1)));
        EXPECT_EQ(statementsOf(step), expected);
    }
}

}  // namespace
