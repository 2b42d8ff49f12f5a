#ifndef CV_JOB_ENVIRONMENTBASE_H
#define CV_JOB_ENVIRONMENTBASE_H

#include "util/Vector.h"
#include "util/string.h"

class Step;

// The environment a step's command runs under: the step's own environment,
// the caller's user variables and the system's prolog variables (the step,
// its owner and files, the local cluster), merged into one null-terminated
// array of NAME=value texts.
//
// The merged order is task entries, the step environment, user variables,
// prolog variables, as the step-environment format has it. With the usual
// first-match lookup (getenv) an entry of the step environment therefore
// shadows a prolog variable of the same name: a CORV_STEP_ID copied from an
// enclosing step wins over the new one. The order is kept as the format
// defines it.
class EnvironmentBase {
public:
    EnvironmentBase();
    EnvironmentBase(const EnvironmentBase&) = delete;
    EnvironmentBase& operator=(const EnvironmentBase&) = delete;

    // Records the step environment (the caller keeps it alive, unchanged).
    void initEnv(Vector<string>* env) { step_env = env; }
    // Appends the prolog variables of `step`; answers 0.
    int initPrologEnv(Step* step);
    // CORV_PROCESSOR_LIST: every host followed by a blank, for at most 128 hosts.
    void initResourceList(Step* step, Vector<char*>& hosts);
    // A copy of `var`; a null pointer is ignored.
    void addUserVar(string* var);
    // A new array (the caller frees it, not the texts) of task entries, the
    // step environment, user variables, prolog variables and a null pointer.
    // The texts are the lists' own.
    char** getTaskEnv();


    const Vector<string>& prologEnv() const { return prolog_env; }
    const Vector<string>& userEnv() const { return user_env; }

private:
    void add(const char* name, const string& value);
    void add(const char* name, long value);

    Vector<string> prolog_env;
    Vector<string> user_env;
    Vector<string> task_env;
    Vector<string>* step_env = nullptr;
};

#endif
