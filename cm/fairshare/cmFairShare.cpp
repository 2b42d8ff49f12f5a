// The fair-share divisors: the worth of one share in processor seconds and in
// Quazel compute-node seconds, from the processor and compute-node counts,
// the interval and the total shares. The records and the table are in
// cmFairShareData.cpp, cmFairShareHashtable.cpp and cmFairShareFile.cpp.

#include "cmFairShare.h"

#include <ctime>
#include <limits>
#include <mutex>

#include "FairShare/FairShare.h"
#include "thread/Clock.h"
#include "util/Printer.h"

double cmFairShare::cpu_per_share = std::numeric_limits<double>::max();
double cmFairShare::cnode_seconds_per_share = std::numeric_limits<double>::max();
int cmFairShare::number_of_processors = 0;
int cmFairShare::number_of_QZ_cnodes = 0;

namespace {

// The startd intake adds processors from several pool threads at once, and
// the Quazel model sets the compute nodes: one at a time, so that no count
// is lost and each divisor follows its count.
std::mutex intake_mtx;

int totalShares() { return FairShare::fair_share_total_shares(); }
int shareInterval() { return FairShare::fair_share_interval(); }

// The worth of one share of `count` units over the fair-share interval;
// `total` gets the effective total it is worked out from.
double perShare(int count, double& total) {
    const int shares = totalShares();
    if (shares == 0) {
        total = 0;
        return std::numeric_limits<double>::max();
    }
    total = count * static_cast<double>(shareInterval()) * 1200.0;
    return total / shares;
}

}  // namespace

int64_t cmFairShare::now() { return Clock::current()->now().tv_sec; }

string cmFairShare::timeText(int64_t when) {
    const time_t t = static_cast<time_t>(when);
    struct tm tm;
    char text[64] = "";
    if (localtime_r(&t, &tm)) strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y", &tm);
    return string(text);
}

bool cmFairShare::isOn() { return FairShare::isOn(); }

int cmFairShare::sharesOf(double usage, double per_share) {
    const double shares = usage / per_share;
    if (!(shares > 0)) return 0;   // also NaN
    if (shares >= 2147483647.0) return 2147483647;
    return static_cast<int>(shares);
}

void cmFairShare::calculateCpuPerShare(const char* caller) {
    const double old = cpu_per_share;
    double total = 0;
    cpu_per_share = perShare(number_of_processors, total);
    if (cpu_per_share != old)
        dprintfx(D_FAIRSHARE,
                 "FAIRSHARE: %s: cpu_per_share has changed from %.9g seconds to %.9g seconds; "
                 "total_effective_cpu = %.9g seconds.\n",
                 caller, old, cpu_per_share, total);
}

void cmFairShare::calculateCnodeSecondsPerShare(const char* caller) {
    const double old = cnode_seconds_per_share;
    double total = 0;
    cnode_seconds_per_share = perShare(number_of_QZ_cnodes, total);
    if (cnode_seconds_per_share != old)
        dprintfx(D_FAIRSHARE,
                 "FAIRSHARE: %s: cnode_seconds_per_share has changed from %.9g seconds to %.9g seconds; "
                 "total_effective_cnode_seconds = %.9g seconds.\n",
                 caller, old, cnode_seconds_per_share, total);
}

void cmFairShare::printData(const char* caller) {
    FairShare::printData(caller);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: number_of_processors=%d, cpu_per_share=%.9g seconds\n", caller,
             number_of_processors, cpu_per_share);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: number_of_QZ_cnodes=%d, cnode_seconds_per_share=%.9g seconds\n", caller,
             number_of_QZ_cnodes, cnode_seconds_per_share);
}

void cmFairShare::addProcessors(int count, const string& machine, const char* caller) {
    std::lock_guard<std::mutex> hold(intake_mtx);
    const int old = number_of_processors;
    number_of_processors += count;
    if (!isOn()) return;
    dprintfx(D_FAIRSHARE,
             "FAIRSHARE: %s: number_of_processors has been changed from %d to %d; Machine %s has %d processors.\n",
             caller, old, number_of_processors, machine.data(), count);
    calculateCpuPerShare(__PRETTY_FUNCTION__);
}

void cmFairShare::setNumberOfQzCnodes(int count, const char* caller) {
    std::lock_guard<std::mutex> hold(intake_mtx);
    if (count == number_of_QZ_cnodes) return;
    const int old = number_of_QZ_cnodes;
    number_of_QZ_cnodes = count;
    if (!isOn()) return;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: number_of_QZ_cnodes has been changed from %d to %d.\n",
             caller, old, count);
    calculateCnodeSecondsPerShare(__PRETTY_FUNCTION__);
}
