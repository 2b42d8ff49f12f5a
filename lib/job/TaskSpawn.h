#ifndef CV_JOB_TASKSPAWN_H
#define CV_JOB_TASKSPAWN_H

// Starting a task inside a running step, on one of the step's machines:
// the request goes to that machine's startd (SpawnMpichParallelTaskCmd:
// string step id, string command text, int stdio flag), which answers one
// int; after a positive answer the connection carries the task's standard
// output and error, as they come, until the task ends.

// The startd's answers.
enum CvTaskSpawnAnswer {
    CV_SPAWN_STARTED = 1,
    CV_SPAWN_REFUSED = -1,         // a command the startd cannot run, or no starter
    CV_SPAWN_NO_STARTD = -2,       // no startd reached, or no answer
    CV_SPAWN_ALL_STARTED = -7,     // the step has as many tasks running as it may
    CV_SPAWN_STEP_NOT_FOUND = -8,  // the step does not run there (or not for the caller)
    CV_SPAWN_STEP_ENDED = -9,      // the step has ended there
};

// The longest command text a task may have: the kernel's bound on one
// argument, which the command is to the shell that runs it.
inline constexpr unsigned int CV_SPAWN_MAX_COMMAND = 32 * 4096;

// Sends the request to the startd on `host` (its Unix socket when `host`
// is this machine, else STARTD_STREAM_PORT with a credential) and answers
// the connection's descriptor, from which the task's output is read (the
// caller closes it), or a negative answer above.
int cv_spawn_mpich_task(const char* host, const char* step_id, const char* command, int stdio);

// Asks the startd on `host` to start an sshd for the step (SpawnSSHDCmd:
// string step id; answered with one int): the sshd's port, the startd's
// negative answer, or CV_SPAWN_NO_STARTD when no startd answered.
int cv_spawn_sshd(const char* host, const char* step_id);

// Records the text of a spawn's failure in the process's log.
void cv_spawn_mpich_error(const char* message);

#endif
