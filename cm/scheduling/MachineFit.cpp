// Whether one machine can take a step now: the machine's own state, its
// START expression and start classes, the image size, the disk, the
// step's reject list and the machine's adapters. Every refusal is written to
// the scheduling trace and its text added once to the reason list that the
// query of why a step waits reads. The counts that decide are virtual: the
// worst over the current space of the time line and the following ones up
// to the last interfering space; the texts show the real amount as "in use"
// and the virtual one as "reserved".
#include <cstdint>
#include <string_view>

#include "FitReason.h"
#include "Scheduler.h"
#include "SchedulingServices.h"
#include "machines/RejectedStepMach.h"
#include "machines/cmMachine.h"
#include "steps/cmStep.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/CvSwitchAdapter.h"
#include "config/Expression.h"
#include "util/Printer.h"
#include "util/TextEquals.h"

namespace {

constexpr int kNoLimit = 0x7fffffff;
constexpr std::string_view kFullImageRules = "free_paging_space_plus_free_real_memory";
constexpr const char* kOnlyWhenPoorAdapter = "tro_single";
const char* const kCheckMachine = "virtual int Scheduler::check_machine(cmStep*, cmMachine*, bool)";

using scheduling::add_fit_reason;

thread_local bool refusals_unlisted = false;

// The trace of a refusal kept as a line: out of line, so that the walk's
// offer of a line, made once a machine refused, saves no registers for it.
[[gnu::noinline, gnu::cold]] void trace_fit_line(cmStep* step, const SharedLines& line) {
    const std::string_view text = line.segment(0);
    dprintfx(D_SCHED, "Step %s: %.*s", step->id().data(), static_cast<int>(text.size()), text.data());
}

// add_fit_reason's form for a kept line, inline in the taken-machine
// refusal, which lists one for nearly every machine a burst's walk visits.
[[gnu::always_inline]] inline void list_fit_line(cmStep* step, const SharedLines& line) {
    // Asked as dprintfx asks it: the line's text is read only to be written.
    if (Printer::anyMaySelect(D_SCHED)) [[unlikely]]
        trace_fit_line(step, line);
    if (!refusals_unlisted) SchedulingReasons::offerReasonLine(line);
}

int64_t nonNegative(int64_t v) { return v < 0 ? 0 : v; }

// Whether a printer may write lines of `mask`, asked inline: the check's
// own trace lines are offered for every machine the walk looks at, and
// dprintfx writes nothing when this is false.
bool mayTrace(uint64_t mask) { return Printer::anyMaySelect(mask); }

int maxStepsRunningPerMachine() {
    SchedulingServices* daemon = SchedulingServices::current();
    return daemon ? daemon->maxStepsRunningPerMachine() : kNoLimit;
}

// The machine's adapter for a network statement of the step: one of that
// adapter name or network type.
CvAdapter* adapterFor(cmMachine* m, const AdapterReq& req) {
    MachineResources::adapter_iterator it{};
    for (CvAdapter* a = m->resources().getFirstAdapter(it); a; a = m->resources().getNextAdapter(it))
        if (a->adapterName() == req.name || a->networkType() == req.name) return a;
    return nullptr;
}

bool startHolds(cmStep* step, cmMachine* m) {
    RunPolicy* policy = m->getRunPolicy();
    if (!policy) cvexcept("Machine %s has no run policy.", m->name.data());
    if (policy->start_expr.length() == 0) return true;
    string text = "START = (";
    text += policy->start_expr;
    text += ")";
    EXPR* expr = scan(text.data());
    int value = -1;
    const int rc = expr ? evaluate_bool(expr, &value, step, m) : -1;
    free_expr(expr);
    return rc >= 0 && value > 0;
}

// Whether nothing of a used amount is in use over the window: one more
// fits in a limit of one. Asked in the form that names the failing space,
// which the other form only calls.
bool noneInUse(const ResourceAmount<int>& used) {
    int failing_space = -1;
    return used.testVirtual(1, 1, failing_space);
}

// The refusal of a machine that steps run on over the window: true with
// its line listed. Out of line, as it is asked only where the step or the
// machine takes whole machines, which a shared step's walk over shared
// machines never meets.
[[gnu::noinline]] bool refusedWhileStepsRun(cmStep* step, cmMachine* m, bool exclusive_mode) {
    if (noneInUse(m->steps_running)) return false;
    const MachineRefusalLines::Kind kind =
        exclusive_mode ? MachineRefusalLines::RUNNING_STEPS_EXCLUSIVE : MachineRefusalLines::RUNNING_STEPS_NOT_SHARED;
    list_fit_line(step, m->refusal_lines.line(kind, m->name.data()));
    return true;
}

// The machine check's refusal of a machine that steps run on over the
// window, for a step that asks for not shared nodes or on a machine in
// exclusive mode.
inline bool refusedForRunningSteps(cmStep* step, cmMachine* m) {
    const bool exclusive_mode = m->isExclusive();
    return (exclusive_mode || step->isNotShared()) && refusedWhileStepsRun(step, m, exclusive_mode);
}

// The machine check's refusals of a machine another step took (steps 4 and
// 5): used exclusively, or running steps the step may not share. Inline:
// the walk asks it of every machine it visits, most of them taken.
[[gnu::always_inline]] inline bool refusedAsTaken(cmStep* step, cmMachine* m) {
    // A machine another step took earlier in the cycle is refused so to
    // every later step: its text is kept as the machine's line.
    if (!noneInUse(m->exclusive_use)) {
        list_fit_line(step, m->refusal_lines.line(MachineRefusalLines::EXCLUSIVELY_USED, m->name.data()));
        return true;
    }
    return refusedForRunningSteps(step, m);
}

// Steps 3 to 8 of the machine check: true at the first refusal.
bool machineRefused(Scheduler& scheduler, cmStep* step, cmMachine* m) {
    const char* name = m->name.data();
    if (m->flagIsSet(cmMachine::SERVERPATH_CHANGE_PENDING)) {
        string reason;
        reason.sprintf("Machine %s is no longer available.\n", name);
        add_fit_reason(reason);
        return true;
    }
    // The walk asks the first of these itself, and says so when it found
    // the machine not taken.
    if (!scheduling::UntakenMachine::holds(step, m) && refusedAsTaken(step, m)) return true;
    // The daemon's limit is asked only of a machine that enforces it.
    if (m->resources().enforce_resources) {
        const int limit = maxStepsRunningPerMachine();
        if (m->steps_running.getVirtual() >= limit) {
            string reason;
            reason.sprintf(
                "Machine %s has %d steps running. Scheduling a new step would exceed the number of allowed "
                "steps %d.\n",
                name, m->steps_running.getReal(), limit);
            add_fit_reason(step, reason);
            return true;
        }
    }
    if (!startHolds(step, m)) {
        string reason;
        reason.sprintf("The START expression of machine %s could not be evaluated or evaluated to FALSE.\n", name);
        add_fit_reason(reason);
        return true;
    }
    return scheduler.checkStartClass(step, m, false) != 0;
}

// The image-size rules that weigh free swap, free real memory and free
// large pages; false with the reason recorded when the image does not fit.
bool imageFitsFreeMemory(cmStep* step, cmMachine* m) {
    const long long image = step->stepVars().imageSize;
    const long long large_page_kb =
        (nonNegative(m->get_large_page_size()) * nonNegative(m->get_large_page_free())) >> 10;
    const long long swap = nonNegative(m->get_swap_space());
    const long long real_kb = nonNegative(m->get_free_real_memory() * 1024);
    const char* name = m->name.data();
    const char* id = step->id().data();
    string reason;
    switch (step->stepVars().largePage) {
        case CV_LARGE_PAGE_MANDATORY:
            if (large_page_kb >= image) return true;
            reason.sprintf(
                "Step %s has specified large_page = M. The free Large Page memory (%lld KB) of machine %s "
                "is less than the image_size requirement (%lld KB) of step.\n",
                id, large_page_kb, name, image);
            break;
        case CV_LARGE_PAGE_ADVISORY:
            if (swap + real_kb + large_page_kb >= image) return true;
            reason.sprintf(
                "Sum of swap space (%lld KB), free real memory (%lld KB), and free Large Page memory (%lld "
                "KB) of machine %s is less than  image_size requirement (%lld KB) of Step %s.\n",
                swap, real_kb, large_page_kb, name, image, id);
            break;
        default:
            if (swap + real_kb >= image) return true;
            reason.sprintf(
                "Sum of swap space (%lld KB), and free real memory (%lld KB) of machine %s is less than "
                "image_size requirement (%lld KB) of Step %s.\n",
                swap, real_kb, name, image, id);
    }
    add_fit_reason(reason);
    return false;
}

// The refusals of imageFitsSwap(), listed out of line: every taken machine
// a walk refuses passes there, nearly always fitting, and then makes no
// call and no string.
[[gnu::noinline]] bool refuseForLargePages(cmStep* step, cmMachine* m) {
    string reason;
    reason.sprintf(
        "Step %s has specified large_page = M. Machine %s can not be used for this step unless "
        "vm_image_algorithm = free_paging_space_plus_free_real_memory.\n",
        step->id().data(), m->name.data());
    add_fit_reason(reason);
    return false;
}

[[gnu::noinline]] bool refuseForSwap(cmStep* step, cmMachine* m, long long swap, long long image) {
    string reason;
    reason.sprintf("Swap space (%lld KB) of %s does not meet image_size requirement (%lld KB) of Step %s.\n", swap,
                   m->name.data(), image, step->id().data());
    add_fit_reason(reason);
    return false;
}

// The rules of any other image algorithm, which a refused machine reports
// too; false with the reason recorded when the image does not fit.
bool imageFitsSwap(cmStep* step, cmMachine* m) {
    const long long image = step->stepVars().imageSize;
    if (step->stepVars().largePage == CV_LARGE_PAGE_MANDATORY) return refuseForLargePages(step, m);
    const long long swap = m->get_swap_space();
    if (swap < image) return refuseForSwap(step, m, swap, image);
    return true;
}

bool recentlyRejected(cmStep* step, cmMachine* m) {
    bool rejected = false;
    step->rejectList.traverse([&](RejectedStepMach* r) {
        if (rejected || r->cm_machine != m) return;
        rejected = true;
        string reason;
        reason.sprintf("\tStep %s was recently rejected by machine %s\n", step->id().data(), m->name.data());
        add_fit_reason(reason);
        dprintfx(D_SCHED, "Machine %s has been rejected before and will not be used.\n", m->name.data());
    });
    return rejected;
}

// The machine's adapters for the step's network statements: 0 all there
// and ready, else 1 or -1 as the last failing statement is named
// "tro_single" or not.
int adapterReadiness(cmStep* step, cmMachine* m) {
    int result = 0;
    int cursor = 0;
    for (const AdapterReq* req = step->getFirstAdapterReq(cursor); req; req = step->getNextAdapterReq(cursor)) {
        CvAdapter* adapter = adapterFor(m, *req);
        string reason;
        if (!adapter) {
            dprintfx(D_ALWAYS,
                     "%s: Internal Error -- machine %s does not satisfy adapter requirement for %s, machine will not "
                     "be used\n",
                     kCheckMachine, m->name.data(), req->comm.data());
            reason.sprintf("Machine %s cannot be used: cannot meet the adapter requirement.\n", m->name.data());
        } else if (auto* sw = dynamic_cast<CvSwitchAdapter*>(adapter); sw && !sw->isReady()) {
            reason.sprintf("Machine %s cannot be used: adapter %s is not ready\n", m->name.data(),
                           adapter->adapterName().data());
        } else {
            continue;
        }
        add_fit_reason(reason);
        result = req->name == kOnlyWhenPoorAdapter ? 1 : -1;
    }
    return result;
}

}  // namespace

int Scheduler::check_machine(cmStep* cm_step, cmMachine* cm_machine, bool adpOnly) {
    if (mayTrace(D_FUNC_EXIT)) dprintfx(D_FUNC_EXIT, "check_machine: Entered\n");
    if (!adpOnly) {
        const bool refused = machineRefused(*this, cm_step, cm_machine);
        CvCluster* cluster = CvConfig::this_cluster;
        const bool full_rules = cluster && reads_as(cluster->get_vm_image_algorithm(), kFullImageRules);
        bool fits = true;
        if (!refused && full_rules)
            fits = imageFitsFreeMemory(cm_step, cm_machine);
        else
            fits = imageFitsSwap(cm_step, cm_machine) && !refused;
        if (fits && cm_step->disk_needed > cm_machine->get_disk()) {
            string reason;
            reason.sprintf("\tdisk space %lld does not meet required value %lld\n",
                           static_cast<long long>(cm_machine->get_disk()),
                           static_cast<long long>(cm_step->disk_needed));
            add_fit_reason(reason);
            fits = false;
        }
        if (!fits || recentlyRejected(cm_step, cm_machine)) {
            if (mayTrace(D_FUNC_EXIT)) dprintfx(D_FUNC_EXIT, "check_machine: Exiting(%d)\n", __LINE__);
            return -1;
        }
    }
    const int result = adapterReadiness(cm_step, cm_machine);
    if (mayTrace(D_CM)) dprintfx(D_CM, "check_machine result is %d.\n", result);
    if (mayTrace(D_FUNC_EXIT)) dprintfx(D_FUNC_EXIT, "check_machine: Exiting(%d)\n", __LINE__);
    return result;
}

bool scheduling::machine_check_refuses_taken_machine(cmStep* step, cmMachine* m) {
    // The check's one refusal before these, which it leaves to the check.
    if (m->flagIsSet(cmMachine::SERVERPATH_CHANGE_PENDING)) return false;
    if (!refusedAsTaken(step, m)) return false;
    // The check reports the image rules of a refused machine too (the
    // disk and the reject list only of one that fits).
    imageFitsSwap(step, m);
    return true;
}

namespace {
thread_local const cmStep* untaken_step = nullptr;
thread_local const cmMachine* untaken_machine = nullptr;
}  // namespace

scheduling::UntakenMachine::UntakenMachine(const cmStep* step, const cmMachine* m) {
    untaken_step = step;
    untaken_machine = m;
}
scheduling::UntakenMachine::~UntakenMachine() {
    untaken_step = nullptr;
    untaken_machine = nullptr;
}
bool scheduling::UntakenMachine::holds(const cmStep* step, const cmMachine* m) {
    return untaken_machine == m && untaken_step == step;
}

scheduling::UnlistedFitRefusals::UnlistedFitRefusals() { refusals_unlisted = true; }
scheduling::UnlistedFitRefusals::~UnlistedFitRefusals() { refusals_unlisted = false; }
bool scheduling::UnlistedFitRefusals::active() { return refusals_unlisted; }

void scheduling::add_fit_reason(const string& reason) {
    dprintfx(D_SCHED, "%s", reason.data());
    if (!refusals_unlisted) SchedulingReasons::addReason(reason);
}

void scheduling::add_fit_reason_text(std::string_view reason) {
    dprintfx(D_SCHED, "%.*s", static_cast<int>(reason.size()), reason.data());
    if (!refusals_unlisted) SchedulingReasons::addReasonText(reason);
}

void scheduling::add_fit_reason(cmStep* step, const string& reason) {
    dprintfx(D_SCHED, "Step %s: %s", step->id().data(), reason.data());
    if (!refusals_unlisted) SchedulingReasons::addReason(reason);
}

void scheduling::add_fit_reason(cmStep* step, const SharedLines& line) { list_fit_line(step, line); }
