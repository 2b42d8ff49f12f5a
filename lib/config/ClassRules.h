#ifndef CV_CONFIG_CLASSRULES_H
#define CV_CONFIG_CLASSRULES_H

#include <vector>

#include "util/string.h"

// How much of a preemptable class a rule preempts (PREEMPT_CLASS).
enum Preempt_Class_Type { PREEMPT_ALL = 0, PREEMPT_ENOUGH = 1 };
// How a preempted step is taken off its machines (PREEMPT_CLASS).
enum preempt_method {
    CV_PREEMPT_SUSPEND = 0,
    CV_PREEMPT_VACATE = 1,
    CV_PREEMPT_REMOVE = 2,
    CV_PREEMPT_SYS_HOLD = 3,
    CV_PREEMPT_USER_HOLD = 4,
};

// One entry of a class's preempt-class rule: a class (or "allclasses") the
// class may preempt, with the type and method.
struct PreemptClassEntry {
    string name;
    int type = PREEMPT_ALL;
    int method = CV_PREEMPT_SUSPEND;
};

// One constraint of a class's start-class rule: the class (or "allclasses")
// whose running tasks on a machine must stay below `value`.
struct StartClassEntry {
    string name;
    int value = 0;
};

// A class's start-class rule: the constraints and the classes the
// "allclasses" count leaves out.
struct StartClassRule {
    std::vector<StartClassEntry> constraints;
    std::vector<string> exceptions;
};

// Parse the class keywords (docs/configuration.md). Each answers 1, or 0
// with the reason in `why` (`out` is then left empty).
//   PREEMPT_CLASS = class:TYPE:METHOD ...   TYPE ALL|ENOUGH,
//                   METHOD SUSPEND|VACATE|REMOVE|SYSTEM_HOLD|USER_HOLD
//   START_CLASS   = class:limit ...          limit a non-negative integer
int parse_preempt_class(const string& text, std::vector<PreemptClassEntry>& out, string& why);
int parse_start_class(const string& text, std::vector<StartClassEntry>& out, string& why);

#endif
