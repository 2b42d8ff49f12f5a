// The search of one class's waiting steps for one machine: the first step
// in priority order that passes every test of the machine is the class's
// choice; the better of it and the machine's earlier choice is kept.
#include <cstdint>
#include <string>
#include <unordered_map>

#include "records/ClassRec.h"
#include "records/GroupRec.h"
#include "NegotiationCache.h"
#include "SchedStructs.h"
#include "records/UserRec.h"
#include "Scheduler.h"
#include "machines/RejectedStepMach.h"
#include "machines/cmMachine.h"
#include "reservations/cmReservation.h"
#include "steps/cmStep.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/Expression.h"
#include "job/CvResourceReq.h"
#include "job/Job.h"
#include "job/Node.h"
#include "job/Task.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

namespace {

constexpr uint64_t kSearch = 0x4000;
constexpr uint64_t kSearchMore = 0x4002;
constexpr uint64_t kFloating = 0x400000000ULL;
// Requirement and preference texts longer than this are refused.
constexpr size_t kMaxExpressionText = 24832;
const char* const kSignature =
    "int cm::negotiate_steps(Machine_Allocation*, RunClassRec*, BTreePath<cmStep, cmStep>*, cmStep*&, int)";

enum class Verdict { SKIP, BLOCKED, FITS };

// A parsed statement per owner (machine or step) and keyword, parsed again
// only when its text changed.
class ParsedTexts {
public:
    ~ParsedTexts() { clear(); }
    // The statement "<keyword> = (<body>)".
    EXPR* get(const void* owner, char kind, const char* keyword, const string& body) {
        Entry& e = entries[Key{owner, kind}];
        if (e.parsed && e.body == body.data()) return e.expr;
        if (e.expr) free_expr(e.expr);
        e.body = body.data();
        string text(keyword);
        text += " = (";
        text += body;
        text += ")";
        e.expr = scan(text.data());
        e.parsed = true;
        return e.expr;
    }
    void clear() {
        for (auto& [key, e] : entries)
            if (e.expr) free_expr(e.expr);
        entries.clear();
    }

private:
    struct Key {
        const void* owner;
        char kind;
        bool operator==(const Key& o) const { return owner == o.owner && kind == o.kind; }
    };
    struct KeyHash {
        size_t operator()(const Key& k) const { return std::hash<const void*>()(k.owner) * 31 + size_t(k.kind); }
    };
    struct Entry {
        std::string body;
        EXPR* expr = nullptr;
        bool parsed = false;
    };
    std::unordered_map<Key, Entry, KeyHash> entries;
};

ParsedTexts& parsed_texts() {
    static ParsedTexts texts;
    return texts;
}

int64_t non_negative(int64_t v) { return v < 0 ? 0 : v; }

bool rejected_by(cmStep* step, cmMachine* m) {
    bool found = false;
    step->rejectList.traverse([&](RejectedStepMach* r) { found = found || r->cm_machine == m; });
    return found;
}

bool already_assigned(cmStep* step, cmMachine* m) {
    for (int i = 0; i < step->num_nodes; ++i)
        if (step->runMachine(i) == m) return true;
    return false;
}

// The limits of the step's schedd, user and group; the flag of the one that
// stopped it is kept for the queries.
bool within_limits(cmStep* step) {
    constexpr unsigned int kLimitFlags =
        Step::FLAG_MAX_STEPS_SCHEDULED | Step::FLAG_USER_MAXJOBS | Step::FLAG_GROUP_MAXJOBS;
    auto stop = [step](unsigned int flag) {
        step->clearFlag(kLimitFlags);
        step->setFlag(flag);
        return false;
    };
    cmMachine* schedd = step->cm_machine;
    if (schedd && schedd->max_steps_scheduled >= 0 &&
        schedd->steps_scheduled.getVirtual() >= schedd->max_steps_scheduled) {
        dprintfx(kSearch, "\tSchedd on machine %s running %d steps with maximum", schedd->name.data(),
                 schedd->steps_scheduled.getVirtual());
        dprintfx(kSearchMore, " of %d; step skipped\n", schedd->max_steps_scheduled);
        return stop(Step::FLAG_MAX_STEPS_SCHEDULED);
    }
    UserRec* user = step->user_rec;
    if (user && user->max_steps_running >= 0 && user->steps_running.getVirtual() >= user->max_steps_running) {
        dprintfx(kSearch, "\tUser %s running %d real steps, %d virtual steps with maximum of %d;", user->name,
                 user->steps_running.getReal(), user->steps_running.getVirtual(), user->max_steps_running);
        dprintfx(kSearchMore, " step skipped\n");
        return stop(Step::FLAG_USER_MAXJOBS);
    }
    GroupRec* group = step->group_rec;
    if (group && group->max_steps_running >= 0 && group->steps_running.getVirtual() >= group->max_steps_running) {
        dprintfx(kSearch, "\tGroup %s running %d real steps, %d virtual steps with maximum of %d;", group->name,
                 group->steps_running.getReal(), group->steps_running.getVirtual(), group->max_steps_running);
        dprintfx(kSearchMore, " step skipped\n");
        return stop(Step::FLAG_GROUP_MAXJOBS);
    }
    step->clearFlag(kLimitFlags);
    return true;
}

bool start_expression_holds(cmMachine* m, cmStep* step) {
    const string& start = m->getSTARTExpr();
    if (start.length() == 0) return true;
    EXPR* expr = parsed_texts().get(m, 'S', "START", start);
    int value = 0;
    const int rc = expr ? evaluate_bool(expr, &value, step, m) : -1;
    return rc >= 0 && value;
}

// The master rule: a master-only machine is only a parallel step's first.
Verdict master_rule(cmStep* step, cmMachine* m) {
    const bool master_only = m->flagIsSet(cmMachine::MASTER_NODE_EXCLUSIVE);
    if (step->num_nodes > 0) {
        if (master_only) {
            dprintfx(kSearch, "\tSkip master only machine for step with machines assigned\n");
            return Verdict::SKIP;
        }
        if (already_assigned(step, m)) {
            dprintfx(kSearch, "\tMachine %s already assigned to step %s;", m->name.data(), step->id().data());
            dprintfx(kSearchMore, " step skipped\n");
            return Verdict::SKIP;
        }
        return Verdict::FITS;
    }
    const bool parallel = step->mode() == Step::PARALLEL || step->mode() == Step::PVM;
    if (master_only && !parallel) {
        dprintfx(kSearch, "\tThis machine can only be used as a parallel job master\n");
        return Verdict::SKIP;
    }
    if ((step->class_rec->flags & ClassRec::MASTER_NODE_REQUIREMENT) && !master_only) {
        dprintfx(kSearch, "\tThis machine is not reserved for master use only, and job requires a master\n");
        return Verdict::BLOCKED;
    }
    return Verdict::FITS;
}

// The consumable resources the step's first node needs on the machine and
// of the cluster are free now.
bool resources_fit(cmStep* step, Node* node, cmMachine* m) {
    const int tasks = node->initiatorCount(0);
    if (cmReservation* r = step->getCurrentReservationWithFR()) {
        // No reservation holds floating resources yet: the cluster decides.
        r->rel_ref(kSignature);
    }
    dprintfx(kFloating, "%s: Looking at cluster resources \n", kSignature);
    bool fits = true;
    CvResourceList& list = m->resources().resourceList();
    CvResourceList::cursor_t cursor{};
    for (CvResource* r = list.getFirstResource(cursor); r && fits; r = list.getNextResource(cursor)) {
        unsigned long need = 0;
        if (CvResourceReq* rr = node->getResourceReq(r->name())) need += rr->amount();
        node->tasks().list.traverse([&](Task* t) {
            if (CvResourceReq* rr = t->getResourceReq(r->name()))
                need += rr->amount() * static_cast<unsigned long>(t->numTasks());
        });
        fits = need == 0 || r->availableVirtual() >= need;
    }
    if (CvCluster* cluster = CvConfig::this_cluster) {
        CvResourceList::cursor_t c{};
        for (CvResource* r = cluster->resourceList().getFirstResource(c); r && fits;
             r = cluster->resourceList().getNextResource(c)) {
            unsigned long need = 0;
            node->tasks().list.traverse([&](Task* t) {
                if (CvResourceReq* rr = t->getResourceReq(r->name()))
                    need += rr->amount() * static_cast<unsigned long>(tasks);
            });
            if (step->num_nodes == 0)
                if (CvResourceReq* rr = step->stepResources().getResourceReq(r->name().data())) need += rr->amount();
            fits = need == 0 || r->availableVirtual() >= need;
        }
    }
    return fits;
}

bool memory_fits(cmStep* step, cmMachine* m) {
    const int64_t image = step->stepVars().imageSize;
    const int64_t swap = non_negative(m->get_swap_space());
    if (step->stepVars().largePage == CV_LARGE_PAGE_MANDATORY) {
        dprintfx(D_SCHED,
                 "Step %s has specified large_page = M. Machine %s can not be used for this step unless "
                 "vm_image_algorithm = free_paging_space_plus_free_real_memory.\n",
                 step->id().data(), m->name.data());
        return false;
    }
    if (swap < image) {
        dprintfx(D_SCHED, "Swap space (%lld KB) of %s does not meet image_size requirement (%lld KB) of Step %s.\n",
                 static_cast<long long>(swap), m->name.data(), static_cast<long long>(image), step->id().data());
        return false;
    }
    return true;
}

// REQUIREMENTS or PREFERENCES of the first node on the machine: 1 true,
// 0 false, -1 not to be determined yet. An over-long text is refused.
int evaluate_text(const char* keyword, const string& body, cmMachine* m, cmStep* step, bool with_job) {
    if (static_cast<size_t>(body.length()) > kMaxExpressionText) {
        dprintfx(D_ALWAYS, "Step %s: the %s text is %d bytes long, more than %d; the step cannot be judged.\n",
                 step->id().data(), keyword, static_cast<int>(body.length()), static_cast<int>(kMaxExpressionText));
        return -1;
    }
    EXPR* expr = parsed_texts().get(step, with_job ? 'R' : 'P', keyword, body);
    if (with_job) dprintfx(D_SCHED, "requirement str %s = (%s) \n", keyword, body.data());
    int value = 0;
    int rc = -1;
    if (expr) rc = with_job ? evaluate_bool(expr, &value, m, step, step->job()) : evaluate_bool(expr, &value, step, m);
    if (rc < 0) return -1;
    return value ? 1 : 0;
}

// Every test of one step on machine M, in order.
Verdict judge(cmStep* step, cmMachine* m, Machine_Allocation* ma, RunClassRec* rc, int pass) {
    if (step->isContainerStep()) {
        dprintfx(kSearch, "Step %s bypassed because it is one container step.\n", step->id().data());
        return Verdict::SKIP;
    }
    if (rc->run_stamp > step->step_stamp) {
        dprintfx(kSearch, "Step %s bypassed by machine %s, run_stamp=%f,step_stamp=%f.\n", step->id().data(),
                 m->name.data(), rc->run_stamp, step->step_stamp);
        return Verdict::SKIP;
    }
    dprintfx(kSearch, "Machine %s looking at step %s:\n", m->name.data(), step->id().data());
    if (rejected_by(step, m)) {
        dprintfx(kSearch, "\tStep %s was recently rejected by machine %s", step->id().data(), m->name.data());
        dprintfx(kSearchMore, " - step skipped\n");
        return Verdict::SKIP;
    }
    if (step->flags() & Step::FLAG_SCHEDD_DOWN) cvexcept("Schedd for step %s is not available.", step->id().data());
    if (!within_limits(step)) return Verdict::SKIP;
    if (!start_expression_holds(m, step)) {
        dprintfx(kSearch, "\tStart expression could not be evaluated or evaluated to FALSE\n");
        return Verdict::BLOCKED;
    }
    const Verdict master = master_rule(step, m);
    if (master != Verdict::FITS) return master;
    Node* node = step->firstNode();
    if (!node) return Verdict::SKIP;
    // No fabric is tried here: a statement of one switch network is served
    // by any network (the selector an attempt of another scheduler left is
    // not read).
    if (!step->adapterRequests(CvNetworkUsage::ALL_SWITCH_NETWORKS).empty() &&
        HoldandDefer::check_step_adapters(step, node, ma, CvAdapter::NOW, 2) == 0) {
        dprintfx(kSearch, "\tUser space step cannot be assigned, adapter not available.\n");
        return Verdict::BLOCKED;
    }
    if (!resources_fit(step, node, m)) return Verdict::BLOCKED;
    if (!memory_fits(step, m)) return Verdict::SKIP;
    if (step->disk_needed > m->get_disk()) {
        dprintfx(D_SCHED, "\tdisk space %lld does not meet required value %lld\n",
                 static_cast<long long>(m->get_disk()), static_cast<long long>(step->disk_needed));
        return Verdict::SKIP;
    }
    int holds = 1;
    if (node->requirements().length() > 0) {
        holds = evaluate_text("REQUIREMENTS", node->requirements(), m, step, true);
        if (holds < 0) {
            dprintfx(D_SCHED, "\tRequirements cannot yet be determined for step %s\n", step->id().data());
            return Verdict::BLOCKED;
        }
    }
    if (pass == 1 && holds == 1 && node->preferences().length() > 0) {
        holds = evaluate_text("PREFERENCES", node->preferences(), m, step, false);
        if (holds < 0) {
            dprintfx(D_SCHED, "Step %s has preferences which cannot yet be determined \n", step->id().data());
            holds = 0;
        }
    }
    if (holds == 0) {
        dprintfx(kSearch, "\tRequirements FALSE; step skipped\n");
        return Verdict::SKIP;
    }
    return Verdict::FITS;
}

}  // namespace

void clear_negotiation_cache() { parsed_texts().clear(); }

bool HoldandDefer::lock_step_under_machine(cmStep* step, cmMachine* m, const char* fn) {
    if (step->tryLock()) return false;
    unlockMachine(m->machine_lock(), m->name.data(), fn, __LINE__);
    step->lock();
    lockMachineWrite(m->machine_lock(), m->name.data(), fn, __LINE__);
    return true;
}

// A step comes before its machines: each step's lock is tried while the
// machine is held, and only a busy step makes the search give the machine
// up and take the two in order. A startd report may change the machine
// while it is given up, so its run-class record is then looked up again; a
// class the machine no longer runs ends the search. The waiting steps stay
// as they are, since the caller holds Queues.
int HoldandDefer::negotiate_steps(Machine_Allocation* ma, const std::string& run_class,
                                  BTreeManager<cmStep, cmStep>* waitpath, cmStep*& found, int pass) {
    if (!ma || !ma->cm_machine) cvexcept("Invalid machine allocation in cm::negotiate_steps.");
    cmMachine* m = ma->cm_machine;
    int result = 0;
    RunClassRec* rc = m->find_runclass(run_class);
    BTreeManager<cmStep, cmStep>::Cursor_t cursor(0, 5);
    for (cmStep* step = waitpath->first(cursor); step && rc; step = waitpath->next(cursor)) {
        if (lock_step_under_machine(step, m, kSignature)) {
            rc = m->find_runclass(run_class);
            if (!rc) {
                step->unlock();
                return result;
            }
        }
        const Verdict v = judge(step, m, ma, rc, pass);
        if (v == Verdict::BLOCKED) result = -1;
        if (v == Verdict::FITS) {
            if (!found || step_prio_compare(found, step) > 0) found = step;
            step->unlock();
            return 1;
        }
        step->unlock();
    }
    return result;
}
