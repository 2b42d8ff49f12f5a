#include "config/CvCluster.h"

#include "config/Expression.h"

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
