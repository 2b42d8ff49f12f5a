#ifndef CV_COMMANDS_SUBMIT_CMD_PRINT_H
#define CV_COMMANDS_SUBMIT_CMD_PRINT_H

#include <cstdio>

class Credential;
class Job;
class JobStep;
class Node;
class StepVars;
class Task;
class AdapterReq;

// What a task runs. Our tasks carry no variables of their own: the step's
// program and arguments stand for every task of it.
struct TaskVars {
    const char* executable;
    const char* execArgs;
};

// The job-object printer: a parsed job, field by field, one "Class::field"
// line each, on `out` (standard output by default), each line flushed. A
// debugging aid of cvsubmit -P and cvrun. Every operation answers 0; a
// missing object prints its address line as 0 and its block is skipped.
int print_job(Job* job, FILE* out = stdout);
int print_credential(Credential* credential, FILE* out = stdout);
int print_environment(Job* job, FILE* out = stdout);
int print_steplist(Job* job, FILE* out = stdout);
int print_step(JobStep* step, FILE* out = stdout);
int print_adapter_requirements(const AdapterReq* adapter, FILE* out = stdout);
int print_stepvars(StepVars* stepvars, FILE* out = stdout);
int print_node(Node* node, const TaskVars* vars, FILE* out = stdout);
int print_task(Task* task, const TaskVars* vars, FILE* out = stdout);
int print_taskvars(const TaskVars* taskvars, FILE* out = stdout);

#endif
