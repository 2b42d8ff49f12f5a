#ifndef CM_JOBSTARTPREEMPTCOLLECTION_H
#define CM_JOBSTARTPREEMPTCOLLECTION_H

#include <ctime>
#include <functional>
#include <list>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "booking/PreemptResourcesTracker.h"
#include "thread/Semaphore.h"
#include "util/Vector.h"
#include "util/string.h"

class Hard;
class PreemptPendingCMStepContainer;
class StartingCMStepContainer;
class ResourceUpdatingStartingCMStepContainer;
class cmStep;

// The preempt-pending set is keyed by step identity; its order means
// nothing. A step pointer finds its entry without a temporary entry.
struct lt_pp_container_p {
    using is_transparent = void;
    bool operator()(const PreemptPendingCMStepContainer* a, const PreemptPendingCMStepContainer* b) const;
    bool operator()(const PreemptPendingCMStepContainer* a, const cmStep* b) const;
    bool operator()(const cmStep* a, const PreemptPendingCMStepContainer* b) const;
};

using starting_list_type = std::list<StartingCMStepContainer*>;
using starting_list_iterator = starting_list_type::iterator;
using preempt_pending_set_type = std::set<PreemptPendingCMStepContainer*, lt_pp_container_p>;
using preempt_pending_set_iterator = preempt_pending_set_type::iterator;
using preempt_pending_list_type = std::list<preempt_pending_set_iterator>;
using preempt_pending_list_iterator = preempt_pending_list_type::iterator;
using preemptor_list_type = std::list<starting_list_iterator>;
using preemptor_list_iterator = preemptor_list_type::iterator;
using to_be_preempted_type = std::vector<PreemptPendingCMStepContainer*>;
using to_be_preempted_iterator = to_be_preempted_type::iterator;

// A start the collection holds: the step to start or resume and the
// preempt-pending steps it waits for, those it preempts itself (direct) and
// those whose resources it also counts on (indirect). Holds one labelled
// reference on its step.
class StartingCMStepContainer {
public:
    // SUSPEND for a step preempted when the entry is made (a resume),
    // TERMINATE otherwise; made now.
    explicit StartingCMStepContainer(cmStep* step);
    // Empties both lists without touching the entries they name.
    ~StartingCMStepContainer();
    StartingCMStepContainer(const StartingCMStepContainer&) = delete;
    StartingCMStepContainer& operator=(const StartingCMStepContainer&) = delete;

    PreemptResourcesTracker::JobPreemptMethod_t getPreemptMethod() const { return preemptMethod; }
    // A container of the availability space for this start from `start` to
    // its step's expected end, with TERMINATE; the caller owns it.
    ResourceUpdatingStartingCMStepContainer* createResourceUpdatingContainer(time_t start);

    void addDirectPreemptDependence(preempt_pending_set_iterator p) { directPreemptDependenceStepList.push_back(p); }
    void addIndirectPreemptDependence(preempt_pending_set_iterator p) {
        indirectPreemptDependenceStepList.push_back(p);
    }

    // 1 when the start may be dispatched now: the step still waits for its
    // start or resume and (a scale-across step: its ready flag alone) every
    // dependency is preempted.
    int isIndependent();
    int isIndependentDirectly();
    int isIndependentIndirectly();
    // An entry older than kStuckSeconds.
    static constexpr time_t kStuckSeconds = 1800;
    bool isStuck(time_t now) const { return now - creationTime > kStuckSeconds; }

    // The step ids of the direct dependencies, in list order (the steps the
    // start still waits to see preempted); the indirect ones are left out.
    void buildPreemptWaitList(Vector<string>* waiting_on_steps);
    // Its step and dependencies, under the collection dump's categories.
    void print();

    // Drops `p` from the indirect list; a position not there is logged.
    void removeIndirectDependency(preempt_pending_set_iterator p);
    // Drops and destroys every direct dependency that is preempted.
    void removePreemptSuccessDirectDependencies();
    // Detaches the entry (at `self` in the starting list) from every
    // preempt-pending entry: the preempted direct ones are destroyed, the
    // others lose their direct preemptor, the indirect ones drop `self`.
    void removeAllDependencies(starting_list_iterator self);

    // The write locks of the directly preempted steps other than
    // `locked_step`, in list order, and their release (with the query
    // copies refreshed when the cluster keeps them).
    void lock_p_steps(cmStep* locked_step);
    void unlock_p_steps(cmStep* locked_step);
    void lock_step();
    void unlock_step();

    cmStep* cm_step;
    preempt_pending_list_type directPreemptDependenceStepList;
    preempt_pending_list_type indirectPreemptDependenceStepList;
    PreemptResourcesTracker::JobPreemptMethod_t preemptMethod;
    time_t creationTime;
    // The start's extra is booked on the time line: it is given back only
    // then, and booked again only after it was given back.
    bool extra_booked = false;
    // The spaces the booked extra was booked in (current to last
    // interfering), where its give-back goes whatever spaces the caller
    // has then.
    int extra_first = 0;
    int extra_last = -1;
};

// A step that some start waits on: its direct preemptor (none: the end of
// the collection's starting list), the starts that wait on it indirectly,
// and how it is to be preempted. Holds one labelled reference on its step.
class PreemptPendingCMStepContainer {
public:
    explicit PreemptPendingCMStepContainer(cmStep* step);
    virtual ~PreemptPendingCMStepContainer();
    PreemptPendingCMStepContainer(const PreemptPendingCMStepContainer&) = delete;
    PreemptPendingCMStepContainer& operator=(const PreemptPendingCMStepContainer&) = delete;

    // SUSPEND for CV_PREEMPT_SUSPEND, TERMINATE for every other method.
    virtual PreemptResourcesTracker::JobPreemptMethod_t getPreemptMethod() const;
    // Marked preempted, or the step preempted or ended.
    virtual bool isPreempted() const;
    // The step runs or is pending.
    virtual bool isPreemptable() const;

    void setDirectPreemptDependence(starting_list_iterator s) { directPreemptorStep = s; }
    void addIndirectPreemptDependence(starting_list_iterator s) { indirectPreemptorStepList.push_back(s); }
    bool directPreemptorStepExists() const;
    bool markedPreempted() const { return marked_preempted; }
    // No direct preemptor afterwards.
    void removeDirectDependency();
    // Drops that indirect preemptor; one not there is logged.
    void removeIndirectDependency(starting_list_iterator s);
    void removeIndirectDependency(preemptor_list_iterator s);
    // Detaches the entry (at `self` in the set) from all its indirect
    // preemptors.
    void removeIndirectPreemptorDependencies(preempt_pending_set_iterator self);

    void lock_step();
    void unlock_step();
    void print();

    // Preempts the step by preempt_method: suspended, vacated, removed or
    // held. A step still starting or resuming goes on the collection's
    // to-be-preempted vector instead, to be preempted once its start or
    // resume is reported. The preempting id becomes `preemptor` when given,
    // else the direct preemptor's step id, else empty. The caller holds the
    // collection lock for write and the Queues lock, not the step's lock.
    void preempt(const char* preemptor);

    cmStep* cm_step;
    starting_list_iterator directPreemptorStep;
    preemptor_list_type indirectPreemptorStepList;
    bool marked_preempted = false;
    int preempt_method;
    bool on_to_be_preempted_vector = false;
};

// The process's collection of step starts under the backfill scheduler:
// the starts it holds in the order they were added, the steps they wait
// on, and those whose preemption waits for their own start or resume to be
// reported. Every operation expects the caller to hold `lock`: for write
// whenever a container changes, so that readers under the shared hold never
// see a change half made.
class JobStartPreemptCollection {
public:
    // Created on first use.
    static JobStartPreemptCollection* theInstance();

    void setScheduler(Hard* scheduler) { hard = scheduler; }
    Hard* scheduler() const { return hard; }

    // Logged as "JobStartPreemptCollection".
    Semaphore lock{1, 0};
    void locksem();
    void locsemread();
    void unlocksem();

    starting_list_iterator startingStepsBegin() { return startingCMStepContainerList.begin(); }
    starting_list_iterator startingStepsEnd() { return startingCMStepContainerList.end(); }
    preempt_pending_set_iterator preemptPendingStepsBegin() { return preemptPendingCMStepContainerSet.begin(); }
    preempt_pending_set_iterator preemptPendingStepsEnd() { return preemptPendingCMStepContainerSet.end(); }
    to_be_preempted_iterator toBePreemptedStepsBegin() { return toBePreempted.begin(); }
    to_be_preempted_iterator toBePreemptedStepsEnd() { return toBePreempted.end(); }
    size_t startingStepCount() const { return startingCMStepContainerList.size(); }
    size_t preemptPendingStepCount() const { return preemptPendingCMStepContainerSet.size(); }
    size_t toBePreemptedStepCount() const { return toBePreempted.size(); }

    // The step's first starting entry (the one added first), else the end.
    starting_list_iterator findStartingStep(cmStep* step);
    starting_list_iterator findStartingStep(StartingCMStepContainer* s_step_c);
    preempt_pending_set_iterator findPreemptPendingStep(cmStep* step);
    preempt_pending_set_iterator findPreemptPendingStep(PreemptPendingCMStepContainer* p_step_c);
    to_be_preempted_iterator findToBePreemptedStep(cmStep* step);
    to_be_preempted_iterator findToBePreemptedStep(PreemptPendingCMStepContainer* p_step_c);

    // The step's preempt-pending entry, made and inserted when missing.
    preempt_pending_set_iterator getPreemptPendingCMStepContainer(cmStep* step);
    // Appends the entry, which the collection owns from then on. (The
    // availability search space that is to see the start comes with the
    // scheduling attempt: until then no resource-updating container is
    // registered.)
    starting_list_iterator insertStartingCMStepContainer(StartingCMStepContainer* s_step_c);

    // Takes the start out: its step no longer waits, the entry leaves every
    // dependency and the list, and is destroyed. The virtual resources and
    // windows are the caller's.
    void removeStartingCMStep(StartingCMStepContainer* s_step_c, starting_list_iterator s_step_li);
    void removeStartingCMStep(StartingCMStepContainer* s_step_c);
    // Detaches a preempt-pending entry from its indirect preemptors, takes
    // it off the to-be-preempted vector and out of the set, and destroys it.
    // The caller has made sure that no start names it as a direct dependency.
    void destroyPreemptPendingStep(preempt_pending_set_iterator p);

    // A start that became independent leaves its waiting state just before
    // its dispatch: its booked extra is given back (under the tracker's
    // locks, `locked_step` aside), its preempted direct dependencies are
    // dropped, and its step waits on nothing any more. The caller holds
    // the lock for write.
    void pullOutStartableCMStep(StartingCMStepContainer* s_step_c, cmStep* locked_step);

    // ---- the hand-over (JobStartHandOver.cpp) ----
    // Every scheduler's start of a step it placed. The start goes out at
    // once (answer: the orders sent) unless something holds it: the step
    // may be preempted in this cycle, it preempts `direct` itself or waits
    // for `indirect`, or it waits for its Quazel block. A held start
    // becomes a starting entry that books its extra on the time line and
    // waits for the collection's sweeps (answer 0). `resume` names the
    // preempted steps whose windows the placement adjusts; it holds
    // nothing by itself. The caller holds the lock for write and the step
    // for read with the right to promote.
    int addStartingCMStep(cmStep* cm_step);
    int addStartingCMStep(cmStep* cm_step, std::vector<cmStep*>& directPreemptDependenceList,
                          std::vector<cmStep*>& indirectPreemptDependenceList,
                          std::vector<cmStep*>& preempted_resume_step_list);

    // ---- the adapter-window transfers at preemption (AdapterWindowTransfers.cpp) ----
    // Which adapter windows of the steps a placement preempts the placed
    // step takes over, called by the hand-over before the start or resume
    // goes out or waits (`include_dirPreeDepStep`: the step has a starting
    // entry, whose direct dependences count too; nothing when it has none).
    // A fresh start (IDLE) covers its windows on each switch adapter with
    // the windows of its direct dependences (the suspended ones while
    // adapter preemption is in force, and the terminated ones that used
    // preempted windows, whose preempted steps pass to it) and then of the
    // cancelled resumes in `preempted_resume_step_list` (unless suspended
    // without adapter preemption), lists them as its preempted steps and
    // gives what they supply beyond its need to the free preempted window
    // count. A resume (PREEMPTED) records nothing for itself: the windows
    // of the cancelled resumes and of the suspended direct dependences go
    // to the free preempted window count. A Quazel step records nothing.
    // The caller holds the hand-over's locks (the collection, the step, the
    // dependences' and cancelled resumes' steps) and no machine: each
    // machine is changed under its own lock, one at a time, and a step
    // found by id under its own.
    void recordPreemptionWindowInfo(cmStep* cm_step, std::vector<cmStep*>& preempted_resume_step_list,
                                    bool include_dirPreeDepStep);
    void recordPreemptedResumeByPreemption(cmStep* cm_step, std::vector<cmStep*>& preempted_resume_step_list,
                                           bool include_dirPreeDepStep);

    // ---- the dispatch (JobStartDispatch.cpp) ----
    // Each answers how many start or resume orders went out (0: a last
    // check failed, and the step stays placeable in its queues). The caller
    // holds the server path and Queues (both come before the collection),
    // the collection's lock, and, for the first two, the step for read with
    // the right to promote, which is promoted only around the step's
    // changes. A preempted step resumes (order 96, RESUME_PENDING), any
    // other starts (PENDING, its start order, load estimates raised).
    int dispatchStartSingleCMStepTransaction(cmStep* cm_step);
    // The step, or every step of its coscheduled set, one at a time (the
    // others each under its own promotable hold).
    int dispatchStartCMStepTransaction(cmStep* cm_step);
    // The same, taking the step's promotable hold itself.
    int dispatchStartCMStepTransactionWithLocking(cmStep* cm_step);
    // Dispatches the entry's step, then detaches the entry from every
    // dependency and destroys it, whatever the dispatch answered. The
    // caller holds the lock for write.
    int dispatchStartableCMStep(starting_list_iterator s_step_li);
    // pullOutStartableCMStep, then dispatchStartableCMStep.
    int startStartableCMStep(starting_list_iterator s_step_li, cmStep* locked_step);
    // The sweep: every independent entry whose step waits for no
    // data-staging step is started, in the order added. Takes the lock for
    // write itself; the caller holds the server path and Queues.
    int startStartableCMSteps();

    // Withdraws a start that must itself give way: a step whose start or
    // resume order went out is preempted first (suspended, or vacated when
    // it uses preempted adapter windows); then the entry leaves the
    // collection and is destroyed. Its extra, windows and virtual
    // assignment are the caller's. Same locks as preempt.
    void preemptStartingCMStep(StartingCMStepContainer* s_step_c);

    // ---- the job events (JobStartEvents.cpp) ----
    // The schedd's reports on a step, each called with the lock held for
    // write, under the backfill scheduler only. A started or resumed step
    // that waited on the to-be-preempted vector is preempted now (its lock
    // is not held by the caller).
    // Called by the started (9) and resumed (99) reports; the remote
    // started report (175) is to call it when scale-across comes.
    void startSuccessEventHandler(cmStep* cm_step);
    // The step was suspended and gave its machines back: the starts that
    // waited for it go out when nothing else holds them; a step that was
    // itself a start leaves the collection. The caller holds the step.
    void preemptSuccessEventHandler(cmStep* cm_step);
    // The step left the running states (ended, held, its schedd gone):
    // the start that preempted it directly gives its extra back and loses
    // the dependency; the answer is that start's position (else the end)
    // for postTerminateSuccessEventHandler, which the caller calls after
    // it put the step back in its queues. The caller holds the step.
    starting_list_iterator terminateSuccessEventHandler(cmStep* cm_step);
    // Sends the start at `s_step_li` when it waits on nothing any more,
    // else books its smaller extra again.
    void postTerminateSuccessEventHandler(cmStep* cm_step, starting_list_iterator s_step_li);
    // Once per dispatching cycle: the independent starts go out, and the
    // others fold their preempted direct dependencies into a smaller extra.
    // Takes the lock itself.
    void removePreemptSuccessCMSteps();

    // ---- stuck starts, wait lists and the dump (JobStartStuck.cpp) ----
    // Every start older than StartingCMStepContainer::kStuckSeconds by the
    // process clock gives back its extra and leaves the collection, so
    // that the next cycle decides its step afresh. Takes the lock itself.
    void removeStuckStartingCMSteps();
    void removeStuckStartingCMStep(starting_list_iterator s_step_li);
    // Fills the step's waiting_on_steps (empty for a step that is not
    // starting), marks it up to date and answers its length. The caller
    // holds the lock for read and the step for write.
    int buildPreemptWaitList(cmStep* cm_step);
    int buildPreemptWaitList(StartingCMStepContainer* s_step_c);
    // The starting list and the preempt-pending set to the log. The caller
    // holds the lock for read; nothing changes.
    void print();

    void addToBePreemptedStep(PreemptPendingCMStepContainer* p_step_c);
    void removeToBePreemptedStep(PreemptPendingCMStepContainer* p_step_c);

    // What breaks the collection's invariants: every direct and indirect
    // link seen from both ends, every entry on the to-be-preempted vector
    // flagged and every flagged one on it, each preempt-pending step once,
    // and the step index naming exactly the starting entries. Empty when
    // all hold.
    std::vector<std::string> consistencyProblems();

private:
    JobStartPreemptCollection() = default;
    // A change made without the lock held for write is logged: a reader
    // under the shared hold could see it half made.
    void changing(const char* operation);
    // A start leaves because its own step was preempted or ended.
    void removeEndedStartingStep(cmStep* cm_step, starting_list_iterator s_step_li);
    // The preempt-pending entry's preemptors after its step was preempted
    // or ended, when it has no direct preemptor: each indirect one loses it
    // and starts when nothing else holds it; the entry is destroyed unless
    // it gained a direct preemptor meanwhile.
    void releaseIndirectPreemptors(preempt_pending_set_iterator p, cmStep* cm_step);
    void dropFromPersistentTopDogs(cmStep* cm_step);
    void dropFromFloatingLists(cmStep* cm_step);
    void unindex(StartingCMStepContainer* s_step_c, starting_list_iterator at);
    // Takes the step's starting container out of the availability space the
    // scheduler searches, when there is one.
    void leaveAvailabilitySpace(cmStep* step);
    // Keeps the steps the start preempts directly holding their resources in
    // that space until the start's end.
    void holdPreemptedInAvailabilitySpace(StartingCMStepContainer* s_step_c);

    Hard* hard = nullptr;
    starting_list_type startingCMStepContainerList;
    preempt_pending_set_type preemptPendingCMStepContainerSet;
    to_be_preempted_type toBePreempted;
    // Per step, its starting entries in the order they were added.
    std::unordered_map<const cmStep*, std::list<starting_list_iterator>> starting_by_step;
};

#endif
