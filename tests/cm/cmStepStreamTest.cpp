/*
 * Tests that steps and jobs survive being encoded and decoded, and that the copies kept for
 * queries follow the original. Objects are routed into a memory stream, decoded into new objects
 * and compared field by field as well as by their bytes. For queries a step keeps a second step,
 * made once by copyStepForQuery(1) and refreshed in place afterwards; a job gathers these copies
 * into a list. The tests also pin down who holds references to a copy, which lock guards it, and
 * which optional parts of a step come into being only when needed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "JobsFixture.h"
#include "sdo/CvStream.h"
#include "process/InboundTransAction.h"
#include "sdo/ArrayElement.h"
#include "thread/Thread.h"
#include "thread/LockTrace.h"

namespace {

using Bytes = std::vector<char>;

// Returns the bytes an element is routed as. They also serve as a fingerprint: two objects with
// equal bytes agree in everything that is routed, including fields no test names.
Bytes encoded(Element& e, RouteFlag_t route = 0) {
    CvStream s(XDR_ENCODE);
    s.set_route_flag(route);
    EXPECT_EQ(s.route(e), 1);
    // The record is closed before the bytes are copied out, so that decoded() gets a complete one.
    // The copy is needed because the stream and its memory go when the function returns.
    EXPECT_TRUE(s.endofrecord(TRUE));
    return Bytes(s.memory_data(), s.memory_data() + s.memory_size());
}

Element* decoded(const Bytes& bytes) {
    CvStream s(bytes.data(), bytes.size());
    // The pointer starts out null and the decoding creates the object. The caller has to dispose
    // of it: steps and jobs through get_ref() and rel_ref(), plain elements through deallocate().
    Element* e = nullptr;
    EXPECT_EQ(Element::route_decode(s, e), 1);
    return e;
}

// The text of a field of the step's routed form, or "<none>".
std::string field(Context& c, CV_Specification id) {
    Element* e = c.fetch(id);
    if (!e) return "<none>";
    string text;
    e->to_string(text);
    // The text is copied before the element is released, and the element is the caller's to
    // release after a fetch.
    std::string out = text.data();
    e->deallocate();
    return out;
}

// The fields compared one at a time, so that a difference is reported by name. A field missing
// from this list is still covered by the comparison of bytes, but a failure then does not say
// which field it was.
constexpr CV_Specification kScalarFields[] = {
    CV_VarStepID,          CV_VarStepMode,          CV_VarStepState,         CV_VarStepLastState,
    CV_VarStepStateEnteredTime, CV_VarStepMessages, CV_VarStepFlags,         CV_VarStepPrio,
    CV_VarStepDependency,  CV_VarStepTaskGeometry,  CV_VarStepQueueSysPrio,  CV_VarStepSysprio,
    CV_VarStepClassSysprio, CV_VarStepGroupSysprio, CV_VarStepUserSysprio,   CV_VarStepDispatchTime,
    CV_VarStepHoldUntil,   CV_VarStepRc,            CV_VarStepCompleted,     CV_VarStepJobKey,
    CV_VarStepUserHoldTime, CV_VarStepEligible,     CV_VarStepStartTime,     CV_VarStepPreemptingStepId,
    CV_VarStepNodeUsage,   CV_VarStepQueueId,       CV_VarStepQueueIndex,    CV_VarJobStepName,
    CV_VarJobStepNumber,   CV_VarJobStepExecutable, CV_VarJobStepArguments,
};

class cmStepStreamTest : public JobsFixture {
protected:
    // A step with something in every kind of field.
    static void fill(cmStep* step, int i) {
        // The index varies the content: 0 gives a serial step without dependency or task geometry,
        // 1 a parallel step with both. That way the empty and the filled form of these fields are
        // both sent.
        step->name(i == 0 ? "prep" : "run");
        step->executable("/bin/run");
        step->arguments("-v");
        step->prio(60 + i);
        step->mode(i == 0 ? Step::SERIAL : Step::PARALLEL);
        step->insertState(Step::STATE_RUNNING);
        step->setFlag(Step::FLAG_USER_HOLD | Step::FLAG_ORDERED);
        step->dependency(i == 0 ? "" : "(prep == 0)");
        step->taskGeometry(i == 0 ? "" : "{(0) (1)}");
        step->setMessages("waiting");
        // Larger than 4294967295, so a time cut down to 32 bits on the way would come back
        // different.
        step->holdUntil(5000000000L);
        step->stanzaSysprios(1, 2, 3);
        step->queueSysprio(44);
        step->sysprio(45);
        // Starts from an undispatched step. The setters below then store fixed times and a fixed
        // key directly, without drawing a key from the pool, which keeps the expected values
        // predictable.
        step->dispatched(0);
        step->dispatchTime(1700000500);
        step->last_known_dispatch_time = 1700000500;
        step->jobKey(17 + i);
        step->eligible(1700000400);
        step->startTime(1700000600);
        step->preemptingStepId("node1.9.0");
        step->nodeUsage(Step::NOT_SHARED);
        step->userHoldTime(1700000300);
        step->rc(3);
        step->stepVars().setAccount("acct");
        step->stepVars().wallClockLimit.set(3600, 3000);
        step->mutableStepResources().add("licence", 2)->setFloatingResource(true);
        step->firstNode()->getFirstTask()->addResourceReq("ConsumableMemory", 1024);
    }

    static void expectSameFields(cmStep* sent, cmStep* got) {
        for (CV_Specification id : kScalarFields)
            EXPECT_EQ(field(*sent, id), field(*got, id)) << specification_name(id).data();
        // Both steps are encoded again and their bytes compared, which catches a field that was
        // lost in decoding even if it is not in the list above.
        EXPECT_EQ(encoded(*sent), encoded(*got)) << "the whole routed form";
    }
};

TEST_F(cmStepStreamTest, AStepRoundTripsThroughAMemoryStreamFieldByField) {
    startWith("");
    cmJob* job = newJob(1, 2, false, 2, 4);
    for (int i = 0; i < 2; i++) fill(stepOf(job, i), i);
    cmStep* sent = stepOf(job, 1);
    Element* e = decoded(encoded(*sent));
    auto* got = dynamic_cast<cmStep*>(e);
    ASSERT_NE(got, nullptr);
    // The reference is taken before anything else uses the step, so that the rel_ref at the end is
    // the one that frees it.
    got->get_ref("test");
    expectSameFields(sent, got);
    // Checked by itself because it has no entry in the field list; its value arrives through the
    // dispatch time field.
    EXPECT_EQ(got->last_known_dispatch_time, 1700000500);
    // newJob() was asked for 2 machines and 4 tasks, so these two checks show that the nodes and
    // tasks below the step travelled too.
    EXPECT_EQ(got->firstNode()->maxInstances(), 2);
    EXPECT_EQ(got->firstNode()->getFirstTask()->numTasks(), 4);
    ASSERT_NE(got->stepResources().getResourceReq("licence"), nullptr);
    EXPECT_TRUE(got->stepResources().getResourceReq("licence")->isFloatingResource());
    got->rel_ref("test");
}

TEST_F(cmStepStreamTest, AJobRoundTripsWithItsStepsAsTheDaemonsOwnClasses) {
    startWith("");
    cmJob* sent = newJob(3, 2, false);
    for (int i = 0; i < 2; i++) fill(stepOf(sent, i), i);
    // The cast succeeds only if decoding built the daemon's own job class; a plain base class job
    // would give null here.
    auto* got = dynamic_cast<cmJob*>(decoded(encoded(*sent)));
    ASSERT_NE(got, nullptr);
    got->get_ref("test");
    for (CV_Specification id : {CV_VarJobJobId, CV_VarJobNumber, CV_VarJobName, CV_VarJobQDate, CV_VarJobCompleted,
                                CV_VarJobSchedd, CV_VarJobSubmitHost})
        EXPECT_EQ(field(*sent, id), field(*got, id)) << specification_name(id).data();
    EXPECT_EQ(got->credential().uname(), "ann");
    ASSERT_EQ(got->stepCount(), 2);
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        expectSameFields(stepOf(sent, i), stepOf(got, i));
        // The link from a step back to its job is a pointer and cannot travel, so decoding has to
        // set it to the new job.
        EXPECT_EQ(stepOf(got, i)->job(), got);
    }
    EXPECT_EQ(encoded(*sent), encoded(*got));
    got->rel_ref("test");
}

TEST_F(cmStepStreamTest, AJobMapDecodesToTheJob) {
    startWith("");
    cmJob* job = newJob(4, 1, false);
    datum* map = job->prepareMap(0x3a000069);
    ASSERT_NE(map, nullptr);
    auto* got = dynamic_cast<cmJob*>(decoded(Bytes(map->dptr, map->dptr + map->dsize)));
    // The bytes and the datum are separate allocations, released with free() and delete in turn.
    // decoded() worked on a copy, so nothing in the decoded job points into them.
    std::free(map->dptr);
    delete map;
    ASSERT_NE(got, nullptr);
    got->get_ref("test");
    EXPECT_EQ(got->id(), job->id());
    EXPECT_EQ(got->stepCount(), 1);
    got->rel_ref("test");
}

// The job's rarely written fields, each alone and all together, come back
// as they were from both of the daemon's forms of a job: its stream form
// and the job map it hands to peers. Only a value other than the default
// makes the decoded job's part of them.
TEST_F(cmStepStreamTest, AJobsRarelyWrittenFieldsComeBackFromBothForms) {
    startWith("");
    const struct {
        const char* what;
        long completed;
        const char* command_file;
        int step_type;
    } cases[] = {
        {"none of them", 0, "", Job::BATCH},
        {"a completion date", 1700000900, "", Job::BATCH},
        {"a command file", 0, "#@ job_name = w7\n#@ queue\n", Job::BATCH},
        {"an interactive job", 0, "", Job::INTERACTIVE},
        {"all of them", 1700000900, "#@ queue\n", Job::INTERACTIVE},
    };
    int number = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cmJob* sent = newJob(number++, 1, false);
        sent->completed(c.completed);
        sent->commandFile(c.command_file);
        sent->stepType(c.step_type);
        // The decoded job should have the part exactly when one of the three values differs from
        // its default: 0, an empty text or BATCH.
        const bool rare = c.completed != 0 || c.command_file[0] != '\0' || c.step_type != Job::BATCH;
        datum* map = sent->prepareMap(0x3a000069);
        ASSERT_NE(map, nullptr);
        // Copied out at once, because the map's own memory is freed before the loop below reads
        // the bytes.
        const Bytes mapped(map->dptr, map->dptr + map->dsize);
        std::free(map->dptr);
        delete map;
        // The same checks run on both forms, and in both cases the decoded job has to encode to
        // the stream form of the original.
        for (const Bytes& bytes : {encoded(*sent), mapped}) {
            auto* got = dynamic_cast<cmJob*>(decoded(bytes));
            ASSERT_NE(got, nullptr);
            got->get_ref("test");
            for (CV_Specification id : {CV_VarJobCompleted, CV_VarJobCommandFile, CV_VarJobStepType})
                EXPECT_EQ(field(*sent, id), field(*got, id)) << specification_name(id).data();
            EXPECT_EQ(got->hasRareFields(), rare);
            EXPECT_EQ(encoded(*got), encoded(*sent));
            got->rel_ref("test");
        }
    }
}

TEST_F(cmStepStreamTest, TheDispatchTimeFieldCarriesTheLastKnownDispatch) {
    startWith("");
    cmStep* step = newStep("h.1.0");
    step->last_known_dispatch_time = 900;
    step->dispatchTime(950);
    // A 0 clears the current dispatch time but leaves the last known one at 900. The 1200 inserted
    // next replaces both, so the last known time changes only for a real dispatch.
    EXPECT_EQ(step->insert(CV_VarStepDispatchTime, Element::allocate_int(0)), 1);
    EXPECT_EQ(step->last_known_dispatch_time, 900);
    EXPECT_EQ(step->dispatchTime(), 0);
    EXPECT_EQ(step->insert(CV_VarStepDispatchTime, Element::allocate_int(1200)), 1);
    EXPECT_EQ(step->last_known_dispatch_time, 1200);
    EXPECT_EQ(step->dispatchTime(), 1200);
    EXPECT_EQ(field(*step, CV_VarStepDispatchTime), "1200");
}

TEST_F(cmStepStreamTest, InputsAreFoundByNameWhateverTheLetterCase) {
    startWith("");
    cmStep* step = newStep("h.1.0");
    step->user_queued_jobs = 12;
    for (const char* name : {"UserQueuedJobs", "userqueuedjobs", "USERQUEUEDJOBS"}) {
        Element* e = step->fetch(name);
        ASSERT_NE(e, nullptr) << name;
        int value = 0;
        EXPECT_TRUE(e->to_int(value));
        EXPECT_EQ(value, 12) << name;
        // As in field(), the fetched element belongs to the caller.
        e->deallocate();
    }
}

TEST_F(cmStepStreamTest, AFieldNoStepKnowsAnswersNullAndIsLogged) {
    startWith("");
    cmStep* step = newStep("h.1.0");
    // This field belongs to a job, not a step. The lookup logs that the field is unknown and then
    // that it returns nothing, and the caller gets null instead of an element.
    EXPECT_EQ(step->fetch(CV_VarJobJobId), nullptr);
    EXPECT_TRUE(logged("does not recognize field CV_VarJobJobId(22013)"));
    EXPECT_TRUE(logged("is returning a NULL element for field CV_VarJobJobId(22013)"));
}

// A stand-in for the inbound transaction the calling thread runs while it
// decodes, with the route word the stream arrived with.
class RunsTransaction {
public:
    class Stub : public InboundTransAction {
    public:
        explicit Stub(CvStream& s) : InboundTransAction(s, nullptr) {}
        // Empty because the command is not run; the decoding only looks at the transaction set on
        // the thread and at its stream.
        void do_command() override {}
    };
    explicit RunsTransaction(CvStream& s) : stub(s), previous(Thread::getThread()->transaction()) {
        // The stub lives inside this object, so the thread must not keep the pointer beyond it.
        // The destructor puts back the transaction that was set before.
        Thread::getThread()->setTransaction(&stub);
    }
    ~RunsTransaction() { Thread::getThread()->setTransaction(previous); }

private:
    Stub stub;
    TransAction* previous;
};

TEST_F(cmStepStreamTest, AStepDecodedInASchedsSendAllJobsAnswerShowsItsStateToQueries) {
    startWith("");
    cmStep* sent = newStep("h.1.0", Step::STATE_RUNNING);
    const Bytes bytes = encoded(*sent);
    const struct {
        const char* what;
        bool in_transaction;
        RouteFlag_t route;
        bool shown;
    } cases[] = {
        {"send-all-jobs answer of a schedd", true, 0x32000019, true},
        {"another schedd command", true, 0x32000018, false},
        {"send-all-jobs with another daemon kind", true, 0x31000019, false},
        {"no transaction", false, 0, false},
    };
    // The first row alone has both a transaction and the route word 0x32000019. The next two
    // change the low or the high part of that word, and the last has neither a transaction nor a
    // route word.
    for (const auto& c : cases) {
        // Messages of earlier rows would otherwise satisfy the check for this one.
        sink.clear();
        CvStream in(bytes.data(), bytes.size());
        in.set_route_flag(c.route);
        Element* e = nullptr;
        {
            // Filled only for rows that want a transaction. The block ends right after the
            // decoding, so the thread is back to its former transaction before the results are
            // checked.
            std::optional<RunsTransaction> runs;
            if (c.in_transaction) runs.emplace(in);
            ASSERT_EQ(Element::route_decode(in, e), 1) << c.what;
        }
        auto* got = dynamic_cast<cmStep*>(e);
        ASSERT_NE(got, nullptr) << c.what;
        got->get_ref("test");
        // The state is the same in all rows; what depends on the transaction is the message
        // checked below.
        EXPECT_EQ(got->stateForQuery(), Step::STATE_RUNNING) << c.what;
        EXPECT_EQ(logged("CV: Step h.1.0: Running from Schedd"), c.shown) << c.what;
        got->rel_ref("test");
    }
}

TEST_F(cmStepStreamTest, ThePreemptWaitListFieldIsAStringArrayOfTheWaitedSteps) {
    startWith("");
    cmStep* step = newStep("h.1.0");
    // The case of 0 matters because an empty list must still answer with an array of size 0. A
    // null element would be logged as an error, which the last check of the test rules out.
    for (int n : {0, 2}) {
        SCOPED_TRACE(n);
        step->clearWaitingOnSteps();
        for (int i = 0; i < n; i++) step->waitingOnStepsForWrite().insert(string(i == 0 ? "node2.4.0" : "node3.7.1"));
        Element* e = step->fetch(CV_VarStepPreemptWaitList);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->type(), CV_ArrayType);
        // Through a stream, as a job query carries it.
        Element* got = decoded(encoded(*e));
        e->deallocate();
        ASSERT_NE(got, nullptr);
        auto* array = dynamic_cast<ArrayElement*>(got);
        ASSERT_NE(array, nullptr);
        ASSERT_EQ(array->size(), n);
        for (int i = 0; i < n; i++) EXPECT_STREQ(array->get()[i].data(), step->waitingOnSteps()[i].data());
        got->deallocate();
    }
    EXPECT_FALSE(logged("is returning a NULL element for field CV_VarStepPreemptWaitList"));
}

// The wait lists live in a part a step makes when it first waits: a step
// that never waited answers empty lists beside one that waits.
TEST_F(cmStepStreamTest, AStepThatNeverWaitedShowsEmptyListsBesideOneThatWaits) {
    startWith("");
    cmStep* waits = newStep("h.1.0");
    cmStep* never = newStep("h.2.0");
    (void)never->waitingOnSteps().size();
    // The ForWrite calls are the ones that make the part. Reading, as done above on the other
    // step, must be possible without it.
    waits->waitingOnStepsForWrite().insert(string("node2.4.0"));
    waits->preemptedStepIdsForWrite().insert(string("node3.7.1"));
    // Clearing the list and assigning an empty one are both tried on the step that has nothing to
    // wait for, and it must go on answering empty lists.
    never->clearWaitingOnSteps();
    never->waitingOnSteps(Vector<string>(0, 5));
    for (cmStep* step : {waits, never}) {
        SCOPED_TRACE(step->id().data());
        const int expected = step == waits ? 1 : 0;
        Element* e = step->fetch(CV_VarStepPreemptWaitList);
        ASSERT_NE(e, nullptr);
        Element* got = decoded(encoded(*e));
        e->deallocate();
        auto* array = dynamic_cast<ArrayElement*>(got);
        ASSERT_NE(array, nullptr);
        EXPECT_EQ(array->size(), expected);
        EXPECT_EQ(step->preemptedStepIds().size(), expected);
        got->deallocate();
    }
}

// ---- query copies ----

TEST_F(cmStepStreamTest, TheQueryCopyIsMadeOnceAndRefreshedInPlace) {
    startWith("");
    cmJob* job = newJob(5, 1, false);
    cmStep* step = stepOf(job, 0);
    fill(step, 0);
    // The argument says whether a missing copy may be made. With 0 an existing copy is refreshed
    // but none is created, so the pointer stays null.
    step->copyStepForQuery(0);
    EXPECT_EQ(step->getStepForQuery(), nullptr);
    step->copyStepForQuery(1);
    cmStep* copy = step->getStepForQuery();
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, step);
    expectSameFields(step, copy);
    // Compared separately, since the field list does not include the accounting key.
    EXPECT_EQ(copy->acctKey(), step->acctKey());

    step->state(Step::STATE_COMPLETED);
    step->setMessages("done");
    // Runs with the arguments 0, 1 and 0. Once a copy exists both values refresh it, and the
    // pointer must not change, because a query list may be holding it.
    for (int i = 0; i < 3; i++) step->copyStepForQuery(i % 2);
    EXPECT_EQ(step->getStepForQuery(), copy);
    EXPECT_EQ(copy->state(), Step::STATE_COMPLETED);
    string messages;
    EXPECT_EQ(std::string(copy->getMessages(messages).data()), "done");
    // One reference, the step's, however often it was refreshed.
    EXPECT_EQ(copy->display_ref(), 1);
    EXPECT_TRUE(logged("Copying step node1.5.0 for query."));
}

// A waiting step's message as the cycle keeps it, lines shared with other
// steps: the step's routed form is the one of a step given the whole text,
// and a step decoded from it and the query copy read that text.
TEST_F(cmStepStreamTest, AMessageOfSharedLinesTravelsAsItsText) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        // Ordinary text added behind the shared lines; it must come after them in the message that
        // is read or sent.
        std::string after;
    };
    std::vector<std::string> machines = {"Not enough resources to start now.\n"};
    for (int m = 0; m < 40; ++m)
        machines.push_back("Machine node" + std::to_string(m) +
                           " cannot be used: MAX_STARTERS = 1, 1 is in use, 1 is reserved, 1 is needed\n");
    const Case cases[] = {
        {"no lines", {}, ""},
        {"one line", {"Not enough resources to start now.\n"}, ""},
        {"many machines", machines, ""},
        {"many machines and a text after", machines, "2544-869 Step node1.5.0 was marked \"not runnable\".\n"},
    };
    startWith("");
    cmJob* job = newJob(5, 1, false);
    cmStep* step = stepOf(job, 0);
    fill(step, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string whole;
        // The same message is built twice, once as shared lines and once as plain text. The plain
        // text is the yardstick for the rest of the loop.
        SharedLines lines;
        for (const std::string& l : c.lines) {
            lines.append(l);
            whole += l;
        }
        whole += c.after;
        // Replaces the whole message of the previous case, which is why one step can serve all
        // cases.
        step->setMessages(std::move(lines));
        if (!c.after.empty()) step->messages(string(c.after.c_str()));
        const Bytes sent = encoded(*step);

        Element* e = decoded(sent);
        auto* got = dynamic_cast<cmStep*>(e);
        ASSERT_NE(got, nullptr);
        got->get_ref("test");
        string text;
        EXPECT_EQ(std::string(got->getMessages(text).data()), whole);
        // The decoded step holds the message as it arrived, and encoding it again must give the
        // same bytes.
        EXPECT_EQ(encoded(*got), sent);
        got->rel_ref("test");

        step->copyStepForQuery(1);
        EXPECT_EQ(std::string(step->getStepForQuery()->getMessages(text).data()), whole);

        // Now the step gets the plain text in place of the shared lines. Equal bytes prove that a
        // receiver cannot tell which way the sender stored the message.
        step->setMessages(string(whole.c_str()));
        EXPECT_EQ(encoded(*step), sent) << "the form of the whole text";
    }
}

TEST_F(cmStepStreamTest, AQueryReadsOnlyTheCopiesOfTheJobsSteps) {
    startWith("");
    cmJob* job = newJob(6, 3, false);
    cmStep* first = stepOf(job, 0);
    cmStep* last = stepOf(job, 2);
    // The middle step gets no copy, so the list built below must have two members, not three.
    first->copyStepForQuery(1);
    last->copyStepForQuery(1);
    // The list's name is made with the first list, numbered anew by each.
    EXPECT_EQ(std::string(job->queryListName().data()), "");
    job->copyStepsForQuery();
    // The counter holds the next number to be given, so the list just made has the one before it.
    const int number = cmJob::indexStepList.load() - 1;
    EXPECT_EQ(std::string(job->queryListName().data()), "StepList." + std::to_string(number));
    ContextList<JobStep>* list = job->queryStepList();
    ASSERT_NE(list, nullptr);
    std::vector<JobStep*> members;
    list->list.traverse([&members](JobStep* s) { members.push_back(s); });
    ASSERT_EQ(members.size(), 2u);
    // The list holds the copies themselves, in the order of the job's steps. A later refresh of a
    // copy is therefore seen through the list without rebuilding it.
    EXPECT_EQ(members[0], first->getStepForQuery());
    EXPECT_EQ(members[1], last->getStepForQuery());
    EXPECT_EQ(std::string(job->queryListName().data()).rfind("StepList.", 0), 0u);

    // A change not yet copied is not what the query sees.
    first->state(Step::STATE_HOLD);
    EXPECT_EQ(members[0]->state(), Step::STATE_IDLE);
    first->copyStepForQuery(0);
    EXPECT_EQ(members[0]->state(), Step::STATE_HOLD);

    // The step and the list each hold the copy; a rebuilt list lets the old
    // one's references go.
    EXPECT_EQ(first->getStepForQuery()->display_ref(), 2);
    job->copyStepsForQuery();
    // If the replaced list kept its reference, the count would now be 3.
    EXPECT_EQ(first->getStepForQuery()->display_ref(), 2);
    EXPECT_EQ(std::string(job->queryListName().data()), "StepList." + std::to_string(number + 1));
}

// A query thread reads the copy under step_for_query_lock while the step is
// copied again and again: it sees whole states only.
TEST_F(cmStepStreamTest, AQueryThreadReadsTheCopyWhileItIsRefreshed) {
    startWith("");
    cmStep* step = newStep("h.1.0");
    // The copy is made before the thread starts, and the loop below only refreshes it, so the
    // reader does not meet a null pointer.
    step->copyStepForQuery(1);
    std::atomic<bool> done{false};
    std::atomic<int> odd{0};
    std::thread query([step, &done, &odd] {
        while (!done) {
            // The reader takes this lock alone and not the step's own. The refresh has to honour
            // the same lock, or the text could be read while it is being replaced.
            LOCK_TRACE(lockNamedRead, &step->step_for_query_lock, "step_for_query_lock");
            cmStep* copy = step->getStepForQuery();
            string messages;
            copy->getMessages(messages);
            const std::string text = messages.data();
            // The empty text and the idle state are what the first copy holds; the others are what
            // the loop writes. Anything else counts as a half-written value.
            if (text != "" && text != "held" && text != "running") ++odd;
            const Step::state_code s = copy->state();
            if (s != Step::STATE_IDLE && s != Step::STATE_HOLD && s != Step::STATE_RUNNING) ++odd;
            LOCK_TRACE(unlockNamed, &step->step_for_query_lock, "step_for_query_lock");
        }
    });
    for (int i = 0; i < 200; i++) {
        // The step's own lock covers the change of state, the message and the copying together, so
        // that what is copied belongs together.
        step->lock();
        step->state(i % 2 ? Step::STATE_HOLD : Step::STATE_RUNNING);
        step->setMessages(i % 2 ? "held" : "running");
        step->copyStepForQuery(0);
        step->unlock();
    }
    // Must come before join(), because the reader loops until it sees the flag.
    done = true;
    query.join();
    EXPECT_EQ(odd.load(), 0);
    // The last round is i = 199, an odd number, which sets the hold state.
    EXPECT_EQ(step->getStepForQuery()->state(), Step::STATE_HOLD);
}

TEST_F(cmStepStreamTest, ACopyOutlivesItsStepWhileAQueryListStillListsIt) {
    startWith("");
    cmStep* step = newStep("h.1.0");
    step->copyStepForQuery(1);
    cmStep* copy = step->getStepForQuery();
    auto* list = new ContextList<JobStep>;
    list->insert_last(copy);
    // The fixture's list has to forget the step, because the test itself releases the reference on
    // the next line.
    steps.clear();
    step->rel_ref(nullptr);  // the step goes
    // Two held the copy, the step and the list. With the step gone the list's reference is left,
    // and the copy can still be read.
    EXPECT_EQ(copy->display_ref(), 1);
    EXPECT_EQ(copy->id(), "h.1.0");
    delete list;  // and with the list, the copy
}

// A query copy carries its step's job key but never gives it back: by the
// time the copy goes, another step may hold the key.
TEST_F(cmStepStreamTest, AQueryCopyGoingAwayLeavesAJobKeyInUse) {
    startWith("");
    cmStep* step = newStep("h.1.0");
    step->dispatched(100);
    const unsigned int key = step->jobKey();
    step->copyStepForQuery(1);
    EXPECT_EQ(step->getStepForQuery()->jobKey(), key);
    // The key goes back to the pool, but the copy is not refreshed and still carries it. That is
    // the moment the test is after: another step now takes the key.
    step->dispatched(0);
    cmStep* other = newStep("h.2.0");
    other->jobKey(key);
    other->recordJobKey();
    // The step was the first one made, so it is the first in the fixture's list. It is taken out
    // because the next line releases it.
    steps.erase(steps.begin());
    step->rel_ref(nullptr);  // the step and its copy go
    EXPECT_TRUE(daemon->job_keys.inUse(key));
}

// ---- what a step gets once it runs, is held or ends ----

// A step as each part of its life leaves it.
struct StepKind {
    const char* name;
    // Applied to a fresh step from newJob(). Whatever a kind sets has to be reset in requeue() as
    // well, if the kind is to show that the value goes away again.
    void (*shape)(cmStep*);
};

const StepKind kStepKinds[] = {
    {"queued", [](cmStep*) {}},
    {"started",
     [](cmStep* s) {
         s->insertState(Step::STATE_RUNNING);
         s->dispatchTime(1700000500);
         s->startTime(1700000600);
     }},
    {"preempted",
     [](cmStep* s) {
         s->insertState(Step::STATE_PREEMPTED);
         s->dispatchTime(1700000500);
         s->startTime(1700000600);
         s->preemptionTime(1700000700);
         s->preemptingStepId("node1.9.0");
     }},
    {"held",
     [](cmStep* s) {
         s->setFlag(Step::FLAG_USER_HOLD);
         s->userHoldTime(1700000300);
         s->holdUntil(1700000900);
     }},
    {"a top dog",
     [](cmStep* s) {
         s->topDog(1);
         s->estimatedStartTime(1700001000);
     }},
    {"ended",
     [](cmStep* s) {
         s->insertState(Step::STATE_COMPLETED);
         s->dispatchTime(1700000500);
         s->rc(3);
         s->completed(1700000800);
     }},
    {"asking for resources per node and per task",
     [](cmStep* s) {
         // Nodes and tasks keep separate requirement lists, so both get an entry here and
         // requeue() has to clear both.
         s->firstNode()->addResourceReq("scratch", 7);
         s->firstNode()->getFirstTask()->addResourceReq("ConsumableCpus", 2);
         s->firstNode()->getFirstTask()->addResourceReq("ConsumableMemory", 1024);
     }},
    {"asking for resources per task only",
     [](cmStep* s) { s->firstNode()->getFirstTask()->addResourceReq("licence", 1)->setFloatingResource(true); }},
    {"with a dependency and a task geometry",
     [](cmStep* s) {
         s->dependency("(prep == 0)");
         s->taskGeometry("{(0) (1)}");
     }},
    {"asking for resources of the step's own",
     [](cmStep* s) {
         s->mutableStepResources().add("licence", 1)->setFloatingResource(true);
         s->mutableStepResources().add("tape", 2);
     }},
    // (A step's statements stay when it is queued again.)
    {"with network statements",
     [](cmStep* s) {
         AdapterReq statement;
         statement.name = "tro_all";
         statement.comm = "MPI";
         statement.instances = 2;
         s->addAdapterReq(statement);
         // Only the name differs in the second statement; it goes in with the same protocol and
         // instance count.
         statement.name = "en0";
         s->addAdapterReq(statement);
     }},
};

// Back in the queue: what the kinds above set is 0 or empty again.
void requeue(cmStep* s) {
    // Undoes by hand what the kinds set, using the plain setters. No key has to go back to the
    // pool, because the kinds set the dispatch time directly and draw none.
    s->insertState(Step::STATE_IDLE);
    s->clearFlag(Step::FLAG_USER_HOLD);
    s->dispatchTime(0);
    s->startTime(0);
    s->preemptionTime(0);
    s->preemptingStepId("");
    s->userHoldTime(0);
    s->holdUntil(0);
    s->topDog(0);
    s->estimatedStartTime(0);
    s->rc(0);
    s->completed(0);
    s->firstNode()->mutableResourceReqs().clearList();
    s->firstNode()->getFirstTask()->mutableResourceReqs().clearList();
    s->dependency("");
    s->taskGeometry("");
    s->mutableStepResources().clearList();
}

// Every kind of step comes back the same from its stream form and in its
// query copy, and a copy refreshed once the step is queued again shows the
// values gone back to 0.
TEST_F(cmStepStreamTest, EachKindOfStepRoundTripsAndItsQueryCopyFollowsItBackToTheQueue) {
    startWith("");
    int number = 1;
    for (const StepKind& kind : kStepKinds) {
        SCOPED_TRACE(kind.name);
        cmStep* step = stepOf(newJob(number++, 1, false), 0);
        kind.shape(step);
        Element* e = decoded(encoded(*step));
        auto* got = dynamic_cast<cmStep*>(e);
        ASSERT_NE(got, nullptr);
        got->get_ref("test");
        expectSameFields(step, got);
        got->rel_ref("test");

        step->copyStepForQuery(1);
        cmStep* copy = step->getStepForQuery();
        ASSERT_NE(copy, nullptr);
        expectSameFields(step, copy);
        requeue(step);
        // The refresh has to write zeros and empty texts over the old values. Copying only what is
        // set would leave, for example, the rc of 3 from an ended step in the copy.
        step->copyStepForQuery(0);
        ASSERT_EQ(step->getStepForQuery(), copy);
        expectSameFields(step, copy);
    }
}

}  // namespace

namespace {

// Which parts of the step its requests made: the rare fields (dependency,
// task geometry), the step's own resource list, its own statement list.
std::string partsOf(const cmStep* s) {
    std::string parts;
    if (s->hasRareFields()) parts += "rare ";
    // A step without a list of its own answers with one shared default object, so comparing
    // addresses tells whether the step made its own. Comparing contents would not do, since an own
    // list can be empty too.
    if (&s->stepResources() != &MadeOnWrite<ResourceReqList>::sharedDefault()) parts += "resources ";
    if (&s->adapterStatements() != &MadeOnWrite<AdapterReqList>::sharedDefault().statements) parts += "statements ";
    return parts;
}

// A step makes a part only for a request it has, and so do the step decoded
// from its stream form and its query copy; a queued step of the scale mix's
// kind makes none.
TEST_F(cmStepStreamTest, OnlyARequestMakesItsPartInTheStepTheDecodedStepAndTheQueryCopy) {
    startWith("");
    const struct {
        const char* what;
        void (*shape)(cmStep*);
        const char* parts;
    } cases[] = {
        {"none", [](cmStep*) {}, ""},
        {"empty values written",
         [](cmStep* s) {
             // Writing an empty text is no request, so the part must not be made for it. Decoding
             // relies on the same rule when these fields arrive empty.
             s->dependency("");
             s->taskGeometry("");
         },
         ""},
        {"a dependency", [](cmStep* s) { s->dependency("(prep == 0)"); }, "rare "},
        {"a task geometry", [](cmStep* s) { s->taskGeometry("{(0) (1)}"); }, "rare "},
        {"a resource", [](cmStep* s) { s->mutableStepResources().add("licence", 1); }, "resources "},
        {"a statement",
         [](cmStep* s) {
             AdapterReq statement;
             statement.name = "tro_all";
             s->addAdapterReq(statement);
         },
         "statements "},
    };
    int number = 40;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cmStep* step = stepOf(newJob(number++, 1, false), 0);
        c.shape(step);
        EXPECT_EQ(partsOf(step), c.parts);
        auto* got = dynamic_cast<cmStep*>(decoded(encoded(*step)));
        ASSERT_NE(got, nullptr);
        got->get_ref("test");
        // Decoding inserts what arrives, so this fails if a field that came in empty made a part
        // in the new step.
        EXPECT_EQ(partsOf(got), c.parts) << "decoded";
        got->rel_ref("test");
        step->copyStepForQuery(1);
        ASSERT_NE(step->getStepForQuery(), nullptr);
        // The copy is held to the same rule: filling it from the step must not make parts the step
        // itself lacks.
        EXPECT_EQ(partsOf(step->getStepForQuery()), c.parts) << "query copy";
    }
}

}  // namespace
