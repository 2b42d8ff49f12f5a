#ifndef CV_CONFIG_RUNPOLICY_H
#define CV_CONFIG_RUNPOLICY_H

#include <vector>

#include "util/TextEquals.h"
#include "util/string.h"

// The marks of a class entry of a run policy.
enum RunclassFlags { RunclassHasDeferred = 1, RunclassDrain = 2, RunclassDefunct = 4, RunclassDrainPartially = 8 };

// What a machine's startd says it runs: per class its configured initiators,
// its drain marks and the initiators in use, and the machine's limits and
// START expression.
struct RunPolicy {
    struct RunClass {
        string name;
        int flags = 0;
        int max_count = 0;
        int in_use = 0;
    };

    std::vector<RunClass> classes;
    int max_starters = 0;
    int dstg_max_starters = 0;
    int max_tasks_per_machine = -1;
    int dstg_max_tasks_per_machine = -1;
    string machine_mode = "general";
    // The START expression as text; empty when there is none.
    string start_expr;

    bool isExclusive() const { return reads_as(machine_mode, "exclusive"); }
};

#endif
