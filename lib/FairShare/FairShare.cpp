// The fair-share switch, the interval and total shares from the cluster
// configuration, record keys and the decay rule shared by every usage record.

#include "FairShare/FairShare.h"

#include <cmath>

#include "config/CvCluster.h"
#include "util/Printer.h"

int FairShare::fair_share_interval() {
    return CvConfig::this_cluster ? CvConfig::this_cluster->get_fair_share_interval() : 0;
}

int FairShare::fair_share_total_shares() {
    return CvConfig::this_cluster ? CvConfig::this_cluster->get_fair_share_total_shares() : 0;
}

bool FairShare::isOn() { return fair_share_total_shares() > 0; }

string FairShare::formKey(const string& name, int type) {
    string key(type == FAIR_SHARE_USER ? "USER_" : "GROUP_");
    key += name;
    return key;
}

double FairShare::decayFactor(int64_t seconds, int interval_hours) {
    if (seconds <= 0 || interval_hours < 1) return 1.0;
    const double time_constant = static_cast<double>(interval_hours) * 1200.0;
    return std::exp(-static_cast<double>(seconds) / time_constant);
}

void FairShare::printData(const char* caller) {
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: total_shares=%d, interval=%d\n", caller, fair_share_total_shares(),
             fair_share_interval());
}
