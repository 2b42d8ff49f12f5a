#include "config/CvCluster.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "config/CvMCluster.h"
#include "config/Expression.h"
#include "sdo/StringElement.h"

namespace {

const KeywordSpec cluster_specs[] = {
#define X(name, kind, def, choices) {#name, kind, def, choices},
    CV_CLUSTER_KEYWORDS(X)
#undef X
};
const KeywordSpec mcluster_specs[] = {
#define X(name, kind, def, choices) {#name, kind, def, choices},
    CV_MCLUSTER_KEYWORDS(X)
#undef X
};

const KeywordTable cluster_table{"the global keywords", cluster_specs, CvCluster::CK_COUNT};
const KeywordTable mcluster_table{"a cluster stanza", mcluster_specs, CvCluster::MK_COUNT};

}  // namespace

CvCluster::CvCluster() : change_bits(CV_VarCvClusterORIGIN, CV_VarCvClusterMAX) {}

CvCluster::~CvCluster() {
    free_expr(machprio_expr);
    free_expr(sysprio_expr);
}

const KeywordTable& CvCluster::keyword_table() { return cluster_table; }
const KeywordTable& CvCluster::mcluster_keyword_table() { return mcluster_table; }

string CvCluster::get_scheduler_type_str() const {
    switch (get_scheduler_type()) {
        case HARD_SCHEDULER:
            return "BACKFILL";
        case API_SCHEDULER:
            return "API";
        default:
            return "HOLD_AND_DEFER";
    }
}

bool CvCluster::scheduleBy(const string& resource) const {
    const Vector<string>& names = get_schedule_by_resources();
    for (int i = 0; i < names.size(); ++i)
        if (stricmp(names[i].data(), resource.data()) == 0) return true;
    return false;
}

bool CvCluster::reservationPriorityHigh() const {
    return stricmp(values.text(CK_RESERVATION_PRIORITY).data(), "high") == 0;
}

void CvCluster::machprio(EXPR* expr) {
    if (machprio_expr != expr) free_expr(machprio_expr);
    machprio_expr = expr;
    change_bits.mark(CV_VarMachprioExpression);
}

void CvCluster::sysprio(EXPR* expr) {
    if (sysprio_expr != expr) free_expr(sysprio_expr);
    sysprio_expr = expr;
    change_bits.mark(CV_VarSysprioExpression);
}

Vector<string> CvCluster::build_resources() {
    Vector<string> bad;
    resources.clearResourceList();
    const Vector<string>& words = list(CK_FLOATING_RESOURCES);
    for (int i = 0; i < words.size(); ++i) {
        CvResourceList::Word w;
        if (!CvResourceList::parseWord(words[i], false, w)) {
            bad.insert(words[i]);
            continue;
        }
        resources.addResource(w.name, w.total);
    }
    return bad;
}

void CvCluster::set_mcluster_names(const Vector<string>& names, const string& local) {
    mcluster_names = names;
    local_name = local;
    if (!local.empty()) name = local;
}

CvMCluster* CvCluster::find_record(const string& cluster) {
    StringElement key(cluster);
    return CvMCluster::locate(key);
}

CvMCluster* CvCluster::getMCluster() { return local_name.empty() ? nullptr : find_record(local_name); }

CvMCluster* CvCluster::getMainCluster() {
    for (int i = 0; i < mcluster_names.size(); ++i) {
        CvMCluster* record = find_record(mcluster_names[i]);
        if (!record) continue;
        if (record->get_main_scale_across_cluster()) return record;
        record->rel_ref(__PRETTY_FUNCTION__);
    }
    return nullptr;
}

bool CvCluster::isScaleAcrossMain() {
    if (!multicluster) return false;
    CvMCluster* record = getMCluster();
    if (!record) return false;
    const bool main = record->flagIsSet(CvMCluster::MAIN_SCALE_ACROSS_CLUSTER) != 0;
    record->rel_ref("Boolean CvCluster::isScaleAcrossMain()");
    return main;
}

bool CvCluster::isScaleAcrossLocal() {
    if (!multicluster) return false;
    CvMCluster* record = getMCluster();
    if (!record) return false;
    const bool local = !record->get_main_scale_across_cluster() && record->get_allow_scale_across_jobs();
    record->rel_ref("Boolean CvCluster::isScaleAcrossLocal()");
    return local;
}

const CvCluster::ClassRules* CvCluster::class_rules(const char* class_name) const {
    auto own = rules_by_class.find(std::string_view(class_name ? class_name : ""));
    return own != rules_by_class.end() ? &own->second : default_rules;
}

const std::vector<PreemptClassEntry>* CvCluster::getPreemptclass(const char* class_name) const {
    const ClassRules* rules = class_rules(class_name);
    return rules && !rules->preempt.empty() ? &rules->preempt : nullptr;
}

const StartClassRule* CvCluster::getCMStartclass(const char* class_name) const {
    const ClassRules* rules = class_rules(class_name);
    return rules && !rules->start.constraints.empty() ? &rules->start : nullptr;
}

const StartClassRule* CvCluster::getAllClassesStartclass() const {
    const ClassRules* rules = all_classes_rules ? all_classes_rules : default_rules;
    return rules && !rules->start.constraints.empty() ? &rules->start : nullptr;
}

void CvCluster::set_class_rules(const char* class_name, std::vector<PreemptClassEntry> preempt,
                                StartClassRule start) {
    ClassRules& rules = rules_by_class[class_name];
    rules.preempt = std::move(preempt);
    rules.start = std::move(start);
    if (strcmp(class_name, "default") == 0) default_rules = &rules;
    if (strcmp(class_name, "allclasses") == 0) all_classes_rules = &rules;
}

void CvCluster::consolidate_machine_info(const std::vector<MachineFigures>& figures) {
    MachineInfo info;
    for (const MachineFigures& f : figures) {
        if (!f.current) continue;
        info.machines.push_back(f.name);
        if (f.reported) info.totals.add(f);
        else info.absent.push_back(f.name);
    }
    machine_info_ = std::move(info);
}

bool CvCluster::accounting_has(const char* word) const {
    const Vector<string>& words = list(CK_ACCT);
    for (int i = 0; i < words.size(); ++i)
        if (std::strcmp(words[i].data(), word) == 0) return true;
    return false;
}

std::vector<uint64_t> CvCluster::get_networkid_list_copy() const {
    networkid_lock.lock();
    std::vector<uint64_t> copy = networkid_list;
    networkid_lock.unlock();
    return copy;
}

void CvCluster::add_networkid(uint64_t id) {
    networkid_lock.lock();
    if (std::find(networkid_list.begin(), networkid_list.end(), id) == networkid_list.end()) networkid_list.push_back(id);
    networkid_lock.unlock();
}
