#ifndef CV_COMMANDS_CVQ_RECORDS_H
#define CV_COMMANDS_CVQ_RECORDS_H

// The cvq record tree: for every job a query answer holds, plain records
// with copies of what the listings print (the job, its steps, and under each
// step its machines, adapter requirements, limits and nodes, under each node
// its machines and tasks). The records hold a reference on the library's job
// and steps from creation to Free_CVQ_JOB. A tree lives while its job is
// listed.

#include <string>
#include <vector>

#include "cmdutil.h"

class Job;
class JobStep;
class Node;
class Task;
class StepVars;

enum CVQJ_Flags { CVQJ_SERIAL = 1, CVQJ_PARALLEL = 2, CVQJ_PVM = 4, CVQJ_NQS = 8 };

enum CVQS_Flags : int {
    CVQS_USER_HOLD = 4,
    CVQS_SYSTEM_HOLD = 8,
    CVQS_REF_HOLD = 16,
    CVQS_USER_INITIATED = 32,
    CVQS_SYSTEM_INITIATED = 64,
    CVQS_CHECKPOINT_NO = 128,
    CVQS_CHECKPOINT_YES = 256,
    CVQS_CHECKPOINT_INTERVAL = 512,
    CVQS_SERIAL = 1024,
    CVQS_PARALLEL = 2048,
    CVQS_PVM = 4096,
    CVQS_NQS = 8192,
    CVQS_QUAZEL = 16384,
    CVQS_BATCH = 32768,
    CVQS_INTERACTIVE = 65536,
    CVQS_SHARED = 131072,
    CVQS_SHARED_STEP = 262144,
    CVQS_NOT_SHARED_STEP = 524288,
    CVQS_NOT_SHARED = 1048576,
    CVQS_NO_RESTART = 2097152,
    CVQS_RESTART = 4194304,
    CVQS_CHECKPOINTING = 8388608,
    CVQS_RESTART_ON_SAME_NODES = 16777216,
    CVQS_RESTART_FROM_CHECKPOINT = 33554432,
    CVQS_SLICE_NOT_SHARED = 67108864,
    CVQS_MOVE_JOB_HOLD = 134217728,
    CVQS_FAVOREDJOB = 268435456,
    CVQS_STAGE_IN_STEP = 536870912,
    CVQS_STAGE_OUT_STEP = 1073741824,
};

struct _cvq_step;
struct _cvq_node;

struct _cvq_mach {
    std::string name;
    std::string status;   // with a step only; "IDLE" when the step holds none for it
};

struct _cvq_limits {
    long cpu_hard_limit, cpu_soft_limit, data_hard_limit, data_soft_limit, core_hard_limit, core_soft_limit;
    long file_hard_limit, file_soft_limit, rss_hard_limit, rss_soft_limit, stack_hard_limit, stack_soft_limit;
    long hard_cpu_step_limit, soft_cpu_step_limit, hard_wall_clock_limit, soft_wall_clock_limit;
    int ckpt_time_hard_limit, ckpt_time_soft_limit;
    long as_hard_limit, as_soft_limit, nproc_hard_limit, nproc_soft_limit, memlock_hard_limit, memlock_soft_limit;
    long locks_hard_limit, locks_soft_limit, nofile_hard_limit, nofile_soft_limit;
};

struct _cvq_adapter_req {
    std::string name;
    std::string comm;
    int subsystem = 0;
    int sharing = 0;
    int comm_level = 3;
    int instances = 0;
};

struct _cvq_task {
    std::string name;
    int parallel_type = 0;
    std::string executable, exec_args, exec_base, exec_path;
    std::string consumable_res_req;
    int task_inst_count = 0;
    _cvq_node* p_node = nullptr;
    Task* task_obj = nullptr;
};

struct _cvq_node {
    std::string name;
    int min_instances = 0, max_instances = 0;
    std::string requirements, preferences;
    int machine_count = 0;
    std::vector<_cvq_mach*> machine;
    int task_count = 0;
    std::vector<_cvq_task*> task;
    _cvq_step* p_step = nullptr;
    Node* node_obj = nullptr;
    std::string consumable_res_req;
};

struct _cvq_job;

struct _cvq_step {
    PROC_ID id{0, 0, nullptr};
    std::string name;
    int step_mode = 0;
    int mpich_job = 0;
    int step_type = 0;
    long dispatch_time = 0, eligible_time = 0, start_time = 0, hold_until = 0, completion_date = 0;
    int completion_code = 0;
    int flags = 0;
    int status = 0;
    int prio = 0, sysprio = 0;
    long user_hold_time = 0;
    int class_sysprio = 0, group_sysprio = 0, user_sysprio = 0, queue_sysprio = 0, prev_queue_sysprio = 0;
    int machine_count = 0;
    std::vector<_cvq_mach*> machine;
    std::string dependency, dstgDependency, task_geometry;
    int bulkxfer = 0, userxfer = 0;
    int adapter_req_count = 0;
    std::vector<_cvq_adapter_req*> adapter_req;
    std::string account, blocking;
    _cvq_limits* limits = nullptr;
    int checkpoint = 2;
    std::string jobclass, comment, env, err;
    long image_size = 0;
    std::string iwd, parallel_path, shell, group_name;
    int hold = 0;
    std::string in, out;
    int notification = 3;
    std::string notify_user;
    int restart = 0;
    long start_date = 0;
    int user_space_win = 0;
    int node_count = 0;
    std::vector<_cvq_node*> node;
    _cvq_job* p_job = nullptr;
    JobStep* step_obj = nullptr;
    int restart_on_same_nodes = 0, restart_from_checkpoint = 0;
    std::string ckpt_dir, ckpt_file, ckpt_execute_dir;
    int ckpt_interval = 0;
    int large_page = 0;
    int preemptable = 0;
    int preempt_wait_count = 0;
    std::string psid;
    int coschedule = 0, smt_required = 0, yarro_job = 0;
    int yarro_jobID = -1;
    std::string recurring, striping_with_min_networks, soft, cluster_option, flexible_reservation_id;
    std::string reservation_id, requested_reservation_id;
    std::string preemptionlog;
    int trace = 0;
    std::string topology_group, topology_require;
    int island_count[2] = {0, 0};
};

struct _cvq_job {
    int version = 10;
    int number = 0;
    std::string name, schedd_host, submit_host;
    long q_date = 0, completion_date = 0;
    int job_type = CVQJ_SERIAL;
    std::string uname, gname;
    unsigned int uid = 0, gid = 0;
    int step_count = 0;
    std::vector<_cvq_step*> step;   // a null slot for a step that could not be processed
    Job* job_obj = nullptr;
    std::string scheduling_cluster, submitting_cluster, sending_cluster, user_requested_cluster;
    std::string schedd_history, outbound_schedds, submitting_user;
    int job_queue_key = 0;
};

using CVQ_JOB = _cvq_job;
using CVQ_STEP = _cvq_step;
using CVQ_NODE = _cvq_node;
using CVQ_TASK = _cvq_task;
using CVQ_MACH = _cvq_mach;
using CVQ_LIMITS = _cvq_limits;
using CVQ_ADAPTER_REQ = _cvq_adapter_req;

// `m_option` (the medium listing) leaves out every step's machines and nodes.
CVQ_JOB* Create_CVQ_JOB(Job* job, int m_option);
CVQ_STEP* Create_CVQ_STEP(JobStep* step, CVQ_JOB* job, int m_option);
CVQ_NODE* Create_CVQ_NODE(Node* node, CVQ_STEP* step, JobStep* library_step);
CVQ_TASK* Create_CVQ_TASK(Task* task, CVQ_NODE* node, JobStep* library_step);
CVQ_LIMITS* Create_CVQ_LIMITS(StepVars* vars);
// Releases what the record holds, the references on the library's objects
// among it, and the record itself.
void Free_CVQ_JOB(CVQ_JOB* job);
void Free_CVQ_STEP(CVQ_STEP* step);

// The consumable-resource text of a list of requirements: "name(amount)"
// items joined by blanks, each distinct item once. Whole items are compared,
// so "a(1)" is kept beside "aa(1)". Memory amounts are abbreviated when
// `abbreviate_memory` is set.
std::string resource_text(const std::vector<std::pair<std::string, unsigned long>>& reqs, bool abbreviate_memory);
// A byte count in abbreviated units ("2 gb", "512 mb", "100 b").
std::string AbbreviatedByteFormat3(long bytes);

#endif
