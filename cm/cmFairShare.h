#ifndef CM_CMFAIRSHARE_H
#define CM_CMFAIRSHARE_H

#include "FairShare/FairShareHashtable.h"
#include "util/Hashtable.h"
#include "util/string.h"

// The fair-share divisors: what one share is worth in processor seconds and
// in Quazel compute-node seconds, and the counts they are worked out from.
class cmFairShare {
public:
    static double cpu_per_share;
    static double cnode_seconds_per_share;
    static int number_of_processors;
    static int number_of_QZ_cnodes;

    // Fair share is on when the cluster gives shares to share out.
    static bool isOn();
    static void calculateCpuPerShare(const char* caller);
    static void calculateCnodeSecondsPerShare(const char* caller);
    static void printData(const char* caller);
    static void addProcessors(int count, const string& machine, const char* caller);
    static void setNumberOfQzCnodes(int count, const char* caller);
};

// The daemon's table of fair-share usage records.
class cmFairShareHashtable : public FairShareHashtable {
public:
    explicit cmFairShareHashtable(const char* table_name) : FairShareHashtable(table_name) {}

private:
    Hashtable<string, int> usage;
};

#endif
