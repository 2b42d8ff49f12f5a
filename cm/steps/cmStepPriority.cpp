// Step ordering, the system priority and the step's job key.
#include <cstring>
#include <string>
#include <string_view>

#include "records/GroupRec.h"
#include "records/UserRec.h"
#include "fairshare/FairShareState.h"
#include "fairshare/cmFairShare.h"
#include "StepsState.h"
#include "cmStep.h"
#include "config/CvCluster.h"
#include "config/Expression.h"
#include "job/Job.h"
#include "util/Printer.h"

namespace {

// Category of the job-key lines.
constexpr uint64_t kJobKey = 0x28000;
// Categories of the fair-share lines.
constexpr uint64_t kFairShareSysprio = 0x2000020000;
constexpr uint64_t kFairShareValues = 0x2000000000;

int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// -1 when only `a` has the bit, 1 when only `b` has it, else 0.
int firstWith(bool a, bool b) { return a == b ? 0 : (a ? -1 : 1); }

// The higher value first.
int higherFirst(long a, long b) { return a == b ? 0 : (a > b ? -1 : 1); }

bool favoredUser(cmStep* step) { return step->user_rec && (step->user_rec->flags & UserRec::FAVORED); }

bool ordered(cmStep* step) { return (step->flags() & Step::FLAG_ORDERED) != 0; }

long jobQueueDate(cmStep* step) { return step->job() ? step->job()->queued() : 0; }

// A step id "<schedd host>.<job>.<step>" split for the user order: the host,
// and the job and step numbers when both are plain numbers.
struct IdParts {
    std::string_view host;
    bool numbered = false;
    unsigned long job = 0, step = 0;
};

bool plainNumber(std::string_view text, unsigned long& value) {
    if (text.empty() || text.size() > 18) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
    }
    return true;
}

IdParts idParts(const char* id) {
    const std::string_view text(id);
    IdParts parts{text};
    const size_t last = text.rfind('.');
    if (last == std::string_view::npos || last == 0) return parts;
    const size_t middle = text.rfind('.', last - 1);
    if (middle == std::string_view::npos) return parts;
    if (!plainNumber(text.substr(middle + 1, last - middle - 1), parts.job) ||
        !plainNumber(text.substr(last + 1), parts.step))
        return parts;
    parts.host = text.substr(0, middle);
    parts.numbered = true;
    return parts;
}

// The order a schedd numbered its steps in: by schedd host, then the job and
// step numbers as numbers (job 999 before job 1000, which the id text puts
// the other way round); ids that are not numbered that way go after the
// numbered ones of their host, by their text.
int submissionOrder(cmStep* a, cmStep* b) {
    const IdParts pa = idParts(a->id().data());
    const IdParts pb = idParts(b->id().data());
    if (int o = pa.host.compare(pb.host)) return sign(o);
    if (pa.numbered != pb.numbered) return pa.numbered ? -1 : 1;
    if (pa.numbered && pa.job != pb.job) return pa.job < pb.job ? -1 : 1;
    if (pa.numbered && pa.step != pb.step) return pa.step < pb.step ? -1 : 1;
    return step_compare(a, b);
}

// The used shares of `key` in the daemon's fair-share table, the Quazel
// compute-node shares in `qz`: 0 and 0 while there is no table.
int usedShares(cmFairShareHashtable* table, const string& key, int& qz) {
    qz = 0;
    return table ? table->get_used_shares(key, qz) : 0;
}

}  // namespace

// ---- ordering ----

int step_prio_compare(void* a, void* b) {
    auto* sa = static_cast<cmStep*>(a);
    auto* sb = static_cast<cmStep*>(b);
    if (int o = firstWith(ordered(sa), ordered(sb))) return o;
    if (int o = firstWith(favoredUser(sa), favoredUser(sb))) return o;
    if (int o = higherFirst(sa->queueSysprio(), sb->queueSysprio())) return o;
    if (sa->adj_q_date != sb->adj_q_date) return sa->adj_q_date < sb->adj_q_date ? -1 : 1;
    if (sa->StepCnt != sb->StepCnt) return sa->StepCnt < sb->StepCnt ? -1 : 1;
    // Two different steps never compare equal, or the ordered trees would
    // take one for the other: steps not yet numbered fall back to their ids.
    return step_compare(a, b);
}

int step_uprio_compare(void* a, void* b) {
    auto* sa = static_cast<cmStep*>(a);
    auto* sb = static_cast<cmStep*>(b);
    if (int o = firstWith(ordered(sa), ordered(sb))) return o;
    if (int o = higherFirst(sa->prio(), sb->prio())) return o;
    if (int o = higherFirst(sa->sysprio(), sb->sysprio())) return o;
    const long qa = jobQueueDate(sa);
    const long qb = jobQueueDate(sb);
    if (qa != qb) return qa < qb ? -1 : 1;
    return submissionOrder(sa, sb);
}

int step_compare(void* a, void* b) {
    return sign(std::strcmp(static_cast<cmStep*>(a)->id().data(), static_cast<cmStep*>(b)->id().data()));
}

int step_compare_qsort(const void* a, const void* b) {
    return step_compare(*static_cast<cmStep* const*>(a), *static_cast<cmStep* const*>(b));
}

int step_id_compare(void* step, void* key) {
    return sign(std::strcmp(static_cast<cmStep*>(step)->id().data(), static_cast<string*>(key)->data()));
}

// ---- system priority ----

int cmStep::calculate_sysprio() {
    if (flags() & FLAG_SYSPRIO_FIXED) return queueSysprio();
    if (user_rec) {
        user_running_jobs = user_rec->steps_running.getReal();
        user_queued_jobs = user_rec->steps_queued;
        user_total_jobs = user_rec->steps_total;
    }
    if (group_rec) {
        group_running_jobs = group_rec->steps_running.getReal();
        group_queued_jobs = group_rec->steps_queued;
        group_total_jobs = group_rec->steps_total;
    }
    if (mode() == QUAZEL) job_is_quazel = 1;
    get_fair_share_values();
    EXPR* expr = CvConfig::this_cluster ? CvConfig::this_cluster->get_sysprio() : nullptr;
    int value = 0;
    if (!expr || evaluate_int(expr, &value, this, job()) < 0) {
        dprintfx(D_ALWAYS, "Cannot evaluate \"SYSPRIO\" for step %s\n", id().data());
        return 0;
    }
    if (cmFairShare::isOn())
        dprintfx(kFairShareSysprio, "FAIRSHARE: SYSPRIO for step %s is %d \n", id().data(), value);
    else
        dprintfx(D_CM, "SYSPRIO for step %s is %d \n", id().data(), value);
    return value;
}

void cmStep::refresh_sysprio() {
    const int value = calculate_sysprio();
    sysprio(value);
    if (value != queueSysprio()) queueSysprio(value);
}

void cmStep::get_fair_share_values() {
    string user_key("USER_");
    user_key += ownerName();
    string group_key("GROUP_");
    group_key += groupName();
    user_total_shares = user_used_shares = user_used_qz_shares = 0;
    group_total_shares = group_used_shares = group_used_qz_shares = 0;
    if (!cmFairShare::isOn()) return;
    if (!(cmFairShare::cpu_per_share > 0 || cmFairShare::cnode_seconds_per_share > 0)) return;
    FairShareState* fair_share = fairshare::state();
    cmFairShareHashtable* table = fair_share ? fair_share->globalCMFairShareHashtable : nullptr;
    user_used_shares = usedShares(table, user_key, user_used_qz_shares);
    group_used_shares = usedShares(table, group_key, group_used_qz_shares);
    if (user_rec) user_total_shares = user_rec->fair_shares;
    if (group_rec) group_total_shares = group_rec->fair_shares;
    dprintfx(kFairShareValues,
             "FAIRSHARE: %s: Step %s: %s: total_shares = %d, used_shares = %d, used_qz_shares = %d; %s: total_shares "
             "= %d, used_shares = %d, used_qz_shares = %d\n",
             __PRETTY_FUNCTION__, id().data(), user_key.data(), user_total_shares, user_used_shares,
             user_used_qz_shares, group_key.data(), group_total_shares, group_used_shares, group_used_qz_shares);
}

// ---- job keys ----

bool cmStep::distributedHere() { return stepVars().isDistribute(); }

unsigned int cmStep::poolKey() const { return scaleAcross() ? jobKey() >> 16 : jobKey(); }

const char* cmStep::keyPrefix() const { return scaleAcross() && poolKey() != jobKey() ? "Adjusted " : ""; }

int cmStep::createJobKey() {
    StepsState* steps_state = steps::state();
    if (distributedHere() || is_query_copy || !steps_state) return -1;
    const int drawn = steps_state->createJobKey();
    if (drawn < 0) {
        dprintfx(D_ALWAYS, "%s: No job key is available for step %s.\n", __PRETTY_FUNCTION__, id().data());
        return -1;
    }
    dprintfx(kJobKey, "%s: Job Key %x is obtained for step %s.\n", __PRETTY_FUNCTION__, drawn, id().data());
    const auto key = static_cast<unsigned int>(drawn);
    if (scaleAcross() && key > MAX_SCALE_ACROSS_POOL_KEY) {
        // Shifted into the upper half of the word, the key would lose bits
        // and come back to the pool as another key.
        dprintfx(D_ALWAYS, "%s: Job Key %x cannot be adjusted for scale-across step %s; the key is refused.\n",
                 __PRETTY_FUNCTION__, key, id().data());
        steps_state->returnJobKey(this, drawn);
        return -1;
    }
    jobKey(scaleAcross() ? key << 16 : key);
    dprintfx(kJobKey, "%s: %sJob Key %x assigned to step %s.\n", __PRETTY_FUNCTION__, scaleAcross() ? "Adjusted " : "",
             jobKey(), id().data());
    if (acctKey() == 0) {
        createAcctKey();
        dprintfx(kJobKey, "Accounting Key %llu assigned to step %s.\n", static_cast<unsigned long long>(acctKey()),
                 id().data());
    }
    return static_cast<int>(jobKey());
}

void cmStep::recordJobKey() {
    StepsState* steps_state = steps::state();
    if (jobKey() == NO_JOB_KEY || distributedHere() || is_query_copy || !steps_state) return;
    dprintfx(kJobKey, "%s: %sJob Key %x was previously assigned to step %s.\n", __PRETTY_FUNCTION__, keyPrefix(),
             jobKey(), id().data());
    dprintfx(kJobKey, "%s: Job Key %x is recorded as in-use for step %s.\n", __PRETTY_FUNCTION__, poolKey(),
             id().data());
    steps_state->recordJobKey(this, static_cast<int>(poolKey()));
}

void cmStep::returnJobKey() {
    if (jobKey() == NO_JOB_KEY) return;
    dprintfx(kJobKey, "%s: %sJob Key %x is removed from step %s.\n", __PRETTY_FUNCTION__, keyPrefix(), jobKey(),
             id().data());
    dprintfx(kJobKey, "%s: Job Key %x is returned for re-use.\n", __PRETTY_FUNCTION__, poolKey());
    // A key the pool never gave this step (a distributed step's, a query
    // copy's) is not the pool's to take back: another step may hold it.
    StepsState* steps_state = steps::state();
    if (steps_state && !distributedHere() && !is_query_copy)
        steps_state->returnJobKey(this, static_cast<int>(poolKey()));
    jobKey(NO_JOB_KEY);
}

void cmStep::dispatched(long time) {
    if (jobKey() != NO_JOB_KEY) returnJobKey();
    dispatchTime(time);
    if (time == 0) return;
    last_known_dispatch_time = static_cast<int>(time);
    createJobKey();
}
