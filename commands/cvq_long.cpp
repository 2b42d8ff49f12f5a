// The long listing of cvq (-l): one block of labelled lines per step, in
// the order of the answer, then for parallel and PVM steps their nodes with
// allocated hosts and tasks and, with -x, the tree of hosts. Every line is
// a catalog message of set 14 with its default text; a missing value prints
// as an empty text. Also the text forms of times, limits and byte counts.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cvq.h"
#include "job/Job.h"
#include "job/JobStep.h"
#include "job/Node.h"
#include "job/StepConsumables.h"
#include "job/StepVars.h"
#include "job/Task.h"
#include "util/Catalog.h"
#include "util/Printer.h"

namespace {

constexpr long kLimitCeiling = 0x7fffffffffffffffL;

void L(int number, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    string text;
    cv_vcatmsg(text, 14, number, fmt, ap);
    va_end(ap);
    dprintfx(D_ALWAYS, "%s", text.data());
}

const char* yes_no(int v) { return v ? "yes" : "no"; }

bool completed_like(int st) {
    return st == Step::STATE_REMOVED || st == Step::STATE_COMPLETED || st == Step::STATE_NOTRUN ||
           st == Step::STATE_REJECTED || st == Step::STATE_CANCELED || st == Step::STATE_TERMINATED;
}

bool has_code(int st) {
    return st == Step::STATE_COMPLETED || st == Step::STATE_REMOVED || st == Step::STATE_CANCELED ||
           st == Step::STATE_TERMINATED;
}

std::string step_type_text(const CVQ_STEP* s) {
    std::string t;
    switch (s->step_mode) {
    case Step::SERIAL: t = "Serial"; break;
    case Step::PARALLEL: t = s->mpich_job ? "MPICH Parallel" : "General Parallel"; break;
    case Step::PVM: t = "PVM3"; break;
    case Step::QUAZEL: t = "Quazel"; break;
    default: break;
    }
    if (s->flags & CVQS_INTERACTIVE) t += " (Interactive)";
    return t;
}

std::string checkpointable_text(const CVQ_STEP* s) {
    if (s->checkpoint == StepVars::CHECKPOINT_YES) return "yes";
    if (s->checkpoint == StepVars::CHECKPOINT_INTERVAL)
        return s->ckpt_interval > 0 ? "interval(" + std::to_string(s->ckpt_interval) + ")" : "interval";
    return "no";
}

std::string ckpt_prefix(const CVQ_STEP* s) {
    if (s->ckpt_dir.empty() || (!s->ckpt_file.empty() && s->ckpt_file[0] == '/')) return "";
    return s->ckpt_dir.back() == '/' ? s->ckpt_dir : s->ckpt_dir + "/";
}

const char* notification_text(int n) {
    static const char* const kTexts[] = {"Always", "Error", "Start", "Never", "Complete"};
    return n >= 0 && n <= 4 ? kTexts[n] : "";
}

std::string requirement_items(const ResourceReqList& list) {
    std::vector<std::pair<std::string, unsigned long>> reqs;
    list.list.traverse([&reqs](CvResourceReq* r) { reqs.emplace_back(r->name().data(), r->amount()); });
    std::string text;
    for (const auto& [name, amount] : reqs) {
        const bool memory = strcasecmp(name.c_str(), "ConsumableMemory") == 0 ||
                            strcasecmp(name.c_str(), "ConsumableVirtualMemory") == 0 ||
                            strcasecmp(name.c_str(), "ConsumableLargePageMemory") == 0;
        text += " " + name + "(" + (memory ? AbbreviatedByteFormat3(static_cast<long>(amount)) : std::to_string(amount)) + ")";
    }
    string s = text.c_str();
    return s.strip().data();
}

// The task whose requirements form the Resources line.
Task* resources_task(JobStep* step) {
    Node* node = step->firstNode();
    if (!node) return nullptr;
    Task* master = nullptr;
    Task* other = nullptr;
    node->tasks().list.traverse([&](Task* t) {
        if (t->isMaster()) master = master ? master : t;
        else other = other ? other : t;
    });
    if (step->mode() == Step::PARALLEL) {
        if (!step->isContainerStep()) return other;
        if (!master) return nullptr;
        return master->resourceReqs().list.size() > 0 ? master : other;
    }
    return master ? master : other;
}

void limit_lines(const CVQ_LIMITS* l) {
    auto T = [l](long v) { return l ? FormatTimeLimit(v) : std::string(); };
    auto B = [l](long v) { return l ? FormatByteLimit(v) : std::string(); };
    auto U = [l](long v) { return l ? FormatUnitLimit(v) : std::string(); };
    const CVQ_LIMITS z{};
    const CVQ_LIMITS& x = l ? *l : z;
    L(431, "    Ckpt Hard Limit: %1$s\n", T(x.ckpt_time_hard_limit).c_str());
    L(433, "    Ckpt Soft Limit: %1$s\n", T(x.ckpt_time_soft_limit).c_str());
    L(53, "     Cpu Hard Limit: %1$s\n", T(x.cpu_hard_limit).c_str());
    L(55, "     Cpu Soft Limit: %1$s\n", T(x.cpu_soft_limit).c_str());
    L(57, "    Data Hard Limit: %1$s\n", B(x.data_hard_limit).c_str());
    L(59, "    Data Soft Limit: %1$s\n", B(x.data_soft_limit).c_str());
    L(782, "      As Hard Limit: %1$s\n", B(x.as_hard_limit).c_str());
    L(783, "      As Soft Limit: %1$s\n", B(x.as_soft_limit).c_str());
    L(784, "   Nproc Hard Limit: %1$s\n", U(x.nproc_hard_limit).c_str());
    L(785, "   Nproc Soft Limit: %1$s\n", U(x.nproc_soft_limit).c_str());
    L(786, " Memlock Hard Limit: %1$s\n", B(x.memlock_hard_limit).c_str());
    L(787, " Memlock Soft Limit: %1$s\n", B(x.memlock_soft_limit).c_str());
    L(788, "   Locks Hard Limit: %1$s\n", U(x.locks_hard_limit).c_str());
    L(789, "   Locks Soft Limit: %1$s\n", U(x.locks_soft_limit).c_str());
    L(790, "  Nofile Hard Limit: %1$s\n", U(x.nofile_hard_limit).c_str());
    L(791, "  Nofile Soft Limit: %1$s\n", U(x.nofile_soft_limit).c_str());
    L(61, "    Core Hard Limit: %1$s\n", B(x.core_hard_limit).c_str());
    L(63, "    Core Soft Limit: %1$s\n", B(x.core_soft_limit).c_str());
    L(65, "    File Hard Limit: %1$s\n", B(x.file_hard_limit).c_str());
    L(67, "    File Soft Limit: %1$s\n", B(x.file_soft_limit).c_str());
    L(69, "   Stack Hard Limit: %1$s\n", B(x.stack_hard_limit).c_str());
    L(71, "   Stack Soft Limit: %1$s\n", B(x.stack_soft_limit).c_str());
    L(73, "     Rss Hard Limit: %1$s\n", B(x.rss_hard_limit).c_str());
    L(75, "     Rss Soft Limit: %1$s\n", B(x.rss_soft_limit).c_str());
    L(77, "Step Cpu Hard Limit: %1$s\n", T(x.hard_cpu_step_limit).c_str());
    L(79, "Step Cpu Soft Limit: %1$s\n", T(x.soft_cpu_step_limit).c_str());
    L(81, "Wall Clk Hard Limit: %1$s\n", T(x.hard_wall_clock_limit).c_str());
    L(83, "Wall Clk Soft Limit: %1$s\n", T(x.soft_wall_clock_limit).c_str());
}

std::string shown_status(const CVQ_MACH* m, int minor_opt) {
    if (!(minor_opt & QRY_EXTENDED)) return "";
    return m->status == "SOME_RUNNING" ? "RUNNING" : m->status;
}

void node_section(const CVQ_STEP* s, int minor_opt) {
    const bool blocking = !s->blocking.empty() && s->blocking != "UNSPECIFIED";
    if (s->step_mode != Step::PARALLEL && s->step_mode != Step::PVM) return;
    L(368, "--------------------------------------------------------------------------------\n");
    for (const CVQ_NODE* n : s->node) {
        if (!n) continue;
        L(129, "Node\n");
        L(130, "----\n");
        NewLine();
        L(131, "   Name            : %1$s\n", n->name.c_str());
        L(132, "   Requirements    : %1$s\n", n->requirements.c_str());
        L(133, "   Preferences     : %1$s\n", n->preferences.c_str());
        if (blocking) {
            L(365, "   Blocking        : %1$s\n", s->blocking.c_str());
            L(366, "   Total Tasks     : %1$d\n", n->max_instances);
        } else {
            L(134, "   Node minimum    : %1$d\n", n->min_instances);
            L(135, "   Node maximum    : %1$d\n", n->max_instances);
        }
        L(136, "   Node actual     : %1$d\n", n->machine_count);
        if (n->machine.empty()) L(139, "   Allocated Hosts :\n");
        for (size_t i = 0; i < n->machine.size(); ++i) {
            const CVQ_MACH* m = n->machine[i];
            const std::string status = shown_status(m, minor_opt);
            const char* cpus = s->step_mode == Step::PVM ? "-1" : "";
            if (i == 0) L(137, "   Allocated Hosts : %1$s:%2$s:%3$s\n", m->name.c_str(), status.c_str(), cpus);
            else L(138, "                   + %1$s:%2$s:%3$s\n", m->name.c_str(), status.c_str(), cpus);
        }
        if (s->step_mode != Step::PARALLEL || (s->step_obj && s->step_obj->scaleAcross())) continue;
        for (const CVQ_TASK* t : n->task) {
            if (!t) continue;
            NewLine();
            if (t->parallel_type == Task::PARALLEL_TYPE_MASTER) {
                L(310, "   Master Task\n");
                L(311, "   -----------\n");
                NewLine();
                L(143, "      Executable   : %1$s\n", t->executable.c_str());
                L(144, "      Exec Args    : %1$s\n", t->exec_args.c_str());
            } else {
                L(140, "   Task\n");
                L(141, "   ----\n");
                NewLine();
            }
            L(145, "      Num Task Inst: %1$s\n", std::to_string(t->task_inst_count).c_str());
            // Task instances are not reported by our startds: one empty line.
            L(146, "      Task Instance: %1$s\n", "");
        }
    }
    if (s->step_mode == Step::PARALLEL) L(368, "--------------------------------------------------------------------------------\n");
}

}  // namespace

std::string NLS_Time_r(long t) {
    if (t <= 0) return "";
    const time_t value = t;
    struct tm tm {};
    localtime_r(&value, &tm);
    char text[64];
    strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &tm);
    return text;
}

std::string FormatTimeLimit(long seconds) {
    if (seconds < 0 || seconds >= kLimitCeiling) return "undefined";
    char text[64];
    snprintf(text, sizeof text, "%ld:%02ld:%02ld (%ld seconds)", seconds / 3600, seconds / 60 % 60, seconds % 60,
             seconds);
    return text;
}

std::string FormatByteLimit(long bytes) {
    if (bytes < 0 || bytes >= kLimitCeiling) return "undefined";
    return AbbreviatedByteFormat3(bytes) + " (" + std::to_string(bytes) + " bytes)";
}

std::string FormatUnitLimit(long count) {
    if (count < 0 || count >= kLimitCeiling) return "undefined";
    return std::to_string(count);
}

std::string AbbreviatedByteFormat2(long bytes) { return AbbreviatedByteFormat3(bytes); }

void DisplayStepLong(int, CVQ_STEP* s, int minor_opt, Job* job) {
    if (!s || !s->p_job) return;
    const CVQ_JOB* j = s->p_job;
    const bool x = (minor_opt & QRY_EXTENDED) != 0;
    const char* host = s->id.from_host ? s->id.from_host : "";
    L(9, "===== Job Step %1$s.%2$d.%3$d =====\n", host, s->id.cluster, s->id.proc);
    L(10, "        Job Step Id: %1$s.%2$d.%3$d\n", host, s->id.cluster, s->id.proc);
    L(11, "           Job Name: %1$s\n", j->name.c_str());
    L(12, "          Step Name: %1$s\n", s->name.c_str());
    L(13, "  Structure Version: %1$d\n", j->version);
    L(14, "              Owner: %1$s\n", j->uname.c_str());
    L(15, "         Queue Date: %1$s\n", NLS_Time_r(j->q_date).c_str());
    L(16, "             Status: %1$s\n", GetStepStatus(s->status, s->flags, 1, nullptr, nullptr, s->psid).c_str());
    const char* soft = s->soft.c_str();
    L(627, "     Reservation ID: %1$s %2$s\n", s->reservation_id.c_str(), s->reservation_id.empty() ? "" : soft);
    L(628, "  Requested Res. ID: %1$s %2$s\n", s->requested_reservation_id.c_str(),
      s->requested_reservation_id.empty() ? "" : soft);
    L(833, "   Flexible Res. ID: %1$s %2$s\n", s->flexible_reservation_id.c_str(),
      s->flexible_reservation_id.empty() ? "" : soft);
    L(809, "          Recurring: %1$s\n", s->recurring.c_str());
    L(666, " Scheduling Cluster: %1$s\n", j->scheduling_cluster.c_str());
    L(667, " Submitting Cluster: %1$s\n", j->submitting_cluster.c_str());
    L(682, "    Sending Cluster: %1$s\n", j->sending_cluster.c_str());
    L(668, "  Requested Cluster: %1$s\n", j->user_requested_cluster.c_str());
    L(669, "     Schedd History: %1$s\n", j->schedd_history.c_str());
    L(670, "   Outbound Schedds: %1$s\n", j->outbound_schedds.c_str());
    L(671, "    Submitting User: %1$s\n", j->submitting_user.c_str());
    L(839, "   Eligibility Time: %1$s\n", NLS_Time_r(s->eligible_time).c_str());
    L(17, "      Dispatch Time: %1$s\n", NLS_Time_r(s->dispatch_time).c_str());
    const CVQ_NODE* first_node = s->node.empty() ? nullptr : s->node[0];
    const CVQ_TASK* first_task = first_node && !first_node->task.empty() ? first_node->task[0] : nullptr;
    if ((s->flags & (CVQS_STAGE_IN_STEP | CVQS_STAGE_OUT_STEP)) && first_task)
        L(810, "Data Staging Script: %1$s\n", first_task->executable.c_str());
    L(19, "    Completion Date: %1$s\n", completed_like(s->status) ? NLS_Time_r(s->completion_date).c_str() : "");
    L(20, "    Completion Code: %1$s\n", has_code(s->status) ? std::to_string(s->completion_code).c_str() : "");
    L(699, "        Favored Job: %1$s\n", (s->flags & CVQS_FAVOREDJOB) ? "Yes" : "No");
    L(21, "      User Priority: %1$d\n", s->prio);
    L(22, "       user_sysprio: %1$d\n", s->user_sysprio);
    L(23, "      class_sysprio: %1$d\n", s->class_sysprio);
    L(24, "      group_sysprio: %1$d\n", s->group_sysprio);
    if (!x) {
        L(25, "    System Priority: %1$d\n", s->sysprio);
        L(309, "          q_sysprio: %1$d\n", s->queue_sysprio);
        L(642, " Previous q_sysprio: %1$d\n", s->prev_queue_sysprio);
    } else {
        L(598, "    System Priority:\n");
        L(599, "          q_sysprio: \n");
        L(641, " Previous q_sysprio: \n");
    }
    L(26, "      Notifications: %1$s\n", notification_text(s->notification));
    L(28, " Virtual Image Size: %1$s\n", AbbreviatedByteFormat2(s->image_size * 1024).c_str());
    L(604, "         Large Page: %1$s\n", s->large_page == 1 ? "Y" : s->large_page == 2 ? "M" : "N");
    L(834, "              Trace: %1$s\n", yes_no(s->trace));
    L(753, "         Coschedule: %1$s\n", yes_no(s->coschedule));
    L(756, "       SMT required: %1$s\n", s->smt_required == 0 ? "no" : s->smt_required == 1 ? "yes" : "as_is");
    L(758, "    Yarro Job: %1$s\n", yes_no(s->yarro_job));
    if (s->yarro_job) L(759, "  Yarro JobID: %1$d\n", s->yarro_jobID);
    L(434, "     Checkpointable: %1$s\n", checkpointable_text(s).c_str());
    L(423, "    Ckpt Start Time: %1$s\n", "");
    L(424, "Good Ckpt Time/Date: %1$s\n", "");
    L(425, "   Ckpt Elapse Time: %1$d seconds\n", 0);
    L(426, "Fail Ckpt Time/Date: %1$s\n", "");
    L(427, "    Ckpt Accum Time: %1$d seconds\n", 0);
    if (!s->yarro_job) L(428, "    Checkpoint File: %1$s%2$s\n", ckpt_prefix(s).c_str(), s->ckpt_file.c_str());
    else L(757, "  Checkpoint SubDir: %1$s%2$s\n", ckpt_prefix(s).c_str(), s->ckpt_file.c_str());
    L(684, "   Ckpt Execute Dir: %1$s\n", s->ckpt_execute_dir.c_str());
    L(519, "  Restart From Ckpt: %1$s\n", yes_no(s->restart_from_checkpoint));
    L(429, " Restart Same Nodes: %1$s\n", yes_no(s->restart_on_same_nodes));
    L(30, "            Restart: %1$s\n", yes_no(s->restart));
    L(629, "        Preemptable: %1$s\n", yes_no(s->preemptable));
    L(630, " Preempt Wait Count: %1$d\n", s->preempt_wait_count);
    L(31, "     Hold Job Until: %1$s\n", NLS_Time_r(s->start_date).c_str());
    L(803, "     User Hold Time: %1$s\n", FormatTimeLimit(s->user_hold_time).c_str());
    L(714, "               RSet: %1$s\n", "");
    L(715, "Mcm Affinity Option: %1$s\n", "");
    L(792, "      Task Affinity: %1$s\n", "");
    L(793, "      Cpus Per Core:  %1$d\n", 0);
    L(800, "   Parallel Threads:  %1$d\n", 0);
    const bool serial_like = s->step_mode == Step::SERIAL || s->step_mode == Step::QUAZEL;
    if (serial_like && !s->node.empty()) {
        L(32, "                Cmd: %1$s\n", first_task ? first_task->executable.c_str() : "");
        L(33, "               Args: %1$s\n", first_task ? first_task->exec_args.c_str() : "");
    }
    L(34, "                Env: %1$s\n", x ? s->env.c_str() : "");
    L(35, "                 In: %1$s\n", s->in.c_str());
    L(36, "                Out: %1$s\n", s->out.c_str());
    L(37, "                Err: %1$s\n", s->err.c_str());
    L(38, "Initial Working Dir: %1$s\n", s->iwd.c_str());
    L(39, "         Dependency: %1$s\n", s->dependency.c_str());
    L(40, "Data Stg Dependency: %1$s\n", s->dstgDependency.c_str());
    if (!s->task_geometry.empty()) L(363, "      Task_geometry: %1$s\n", s->task_geometry.c_str());
    if (!s->node.empty() && s->step_obj) {
        Task* t = resources_task(s->step_obj);
        L(364, "          Resources: %1$s\n", t ? requirement_items(t->resourceReqs()).c_str() : "");
        Node* n = s->step_obj->firstNode();
        L(780, "     Node Resources: %1$s\n", n ? requirement_items(n->resourceReqs()).c_str() : "");
        L(840, "     Step Resources: %1$s\n", requirement_items(s->step_obj->stepResources()).c_str());
    }
    if (serial_like && !s->node.empty()) {
        L(41, "       Requirements: %1$s\n", first_node ? first_node->requirements.c_str() : "");
        L(42, "        Preferences: %1$s\n", first_node ? first_node->preferences.c_str() : "");
    }
    L(43, "          Step Type: %1$s\n", step_type_text(s).c_str());
    if (s->step_mode == Step::SERIAL) {
        L(44, "     Min Processors: %1$s\n", "");
        L(45, "     Max Processors: %1$s\n", "");
        const bool scale_across_main = s->step_obj && s->step_obj->scaleAcross() && query_main;
        if (!scale_across_main)
            L(46, "     Allocated Host: %1$s\n", s->machine.empty() ? "" : s->machine[0]->name.c_str());
    }
    L(344, "         Node Usage: %1$s\n",
      (s->flags & CVQS_SLICE_NOT_SHARED) ? "slice_not_shared" : (s->flags & CVQS_NOT_SHARED) ? "not_shared" : "shared");
    L(47, "    Submitting Host: %1$s\n", j->submit_host.c_str());
    L(658, "        Schedd Host: %1$s\n", j->schedd_host.c_str());
    char key[16] = "";
    if (x) snprintf(key, sizeof key, "%06d", j->job_queue_key);
    L(672, "      Job Queue Key: %1$s\n", key);
    L(48, "        Notify User: %1$s\n", s->notify_user.c_str());
    L(49, "              Shell: %1$s\n", s->shell.c_str());
    L(50, "  Corvane Group: %1$s\n", s->group_name.c_str());
    L(51, "              Class: %1$s\n", s->jobclass.c_str());
    limit_lines(s->limits);
    L(84, "            Comment: %1$s\n", s->comment.c_str());
    L(85, "            Account: %1$s\n", s->account.c_str());
    L(86, "         Unix Group: %1$s\n", j->gname.c_str());
    if (s->step_mode == Step::PARALLEL && x) L(87, " User Space Windows: %1$d\n", s->user_space_win);
    string messages;
    if (s->step_obj) s->step_obj->getMessages(messages);
    std::string shown = messages.data();
    // The messages end in their own line break; an empty text gets one.
    if (shown.empty() || shown.back() != '\n') shown += "\n";
    L(90, "Negotiator Messages: %1$s", shown.c_str());
    L(623, "      Bulk Transfer: %1$s\n", s->bulkxfer >= 1 ? "Yes" : "No");
    std::string adapters;
    for (const CVQ_ADAPTER_REQ* a : s->adapter_req)
        if (a) adapters += (adapters.empty() ? "" : ",") + std::string("(") + a->name + "," + a->comm + "," +
                           (a->sharing == 2 ? "not_shared" : "shared") + "," + (a->subsystem == 1 ? "US" : "IP") + "," +
                           "instances=" + std::to_string(a->instances) + ")";
    if (adapters.size() >= 1019) adapters = adapters.substr(0, 1019) + "...)";
    L(209, "Adapter Requirement: %1$s\n", adapters.c_str());
    auto total = [s](const char* resource) { return accountingTotalConsumableUsed(s->step_obj, resource); };
    L(419, "          Step Cpus: %1$d\n", i64toi32(total("ConsumableCpus")));
    L(502, "Step Virtual Memory: %1$s\n", AbbreviatedByteFormat3(total("ConsumableVirtualMemory")).c_str());
    L(503, "   Step Real Memory: %1$s\n", AbbreviatedByteFormat3(total("ConsumableMemory")).c_str());
    L(807, "Step Large Page Mem: %1$s\n", AbbreviatedByteFormat3(total("ConsumableLargePageMemory")).c_str());
    L(804, "     Cluster Option: %1$s\n", s->cluster_option.c_str());
    L(838, "Topology Requirement: %1$s\n", s->topology_require.c_str());
    L(831, "     Network Usages: %1$s\n", "");
    L(832, "Stripe Min Networks: %1$s\n", s->striping_with_min_networks.c_str());
    L(222, "    Monitor Program: %1$s\n", "");
    node_section(s, minor_opt);
    (void)job;
}
