#ifndef CV_CONFIG_CVCLUSTER_H
#define CV_CONFIG_CVCLUSTER_H

#include <atomic>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/ChangeBits.h"
#include "config/ClassRules.h"
#include "config/CvConfig.h"
#include "config/CvResourceList.h"
#include "config/MachineTotals.h"
#include "util/Mutex.h"
#include "util/TextHash.h"

struct EXPR;

// The global keywords of the configuration: the local cluster
// (CvConfig::this_cluster). Name, kind, default, choices.
#define CV_CLUSTER_KEYWORDS(X)                                                     \
    X(ADMIN_FILE, KW_LIST, "", nullptr)                                            \
    X(CENTRAL_MANAGER_LIST, KW_LIST, "@local", nullptr)                            \
    X(RESOURCE_MANAGER_LIST, KW_LIST, "", nullptr)                                 \
    X(ADMINISTRATOR_LIST, KW_LIST, "", nullptr)                                    \
    X(MIN_CM_CYCLE_DELAY, KW_INT, "5", nullptr)                                    \
    X(MAX_CM_CYCLE_DELAY, KW_INT, "60", nullptr)                                   \
    X(NEGOTIATOR_CYCLE_TIME_LIMIT, KW_INT, "0", nullptr)                           \
    X(MAX_TOP_DOGS, KW_INT, "1", nullptr)                                          \
    X(SYSPRIO_THRESHOLD_TO_IGNORE_STEP, KW_INT, "-2147483648", nullptr)            \
    X(SCHEDULER_TYPE, KW_CHOICE, "BACKFILL", "HOLD_AND_DEFER|BACKFILL|API")        \
    X(CM_RESCAN_QUEUE, KW_INT, "15", nullptr)                                      \
    X(CM_PARALLEL_HOLD, KW_INT, "300", nullptr)                                    \
    X(CM_REMOVE_COMPLETED, KW_INT, "0", nullptr)                                   \
    X(CM_REJECT_DEFER, KW_INT, "60", nullptr)                                      \
    X(CM_LOADAVG_INCREMENT, KW_FLOAT, "0.5", nullptr)                              \
    X(MACHINE_UPDATE_INTERVAL, KW_INT, "300", nullptr)                             \
    X(CM_RECALCULATE_SYSPRIO_INTERVAL, KW_INT, "0", nullptr)                       \
    X(CM_HEARTBEAT_INTERVAL, KW_INT, "300", nullptr)                               \
    X(MACHPRIO, KW_EXPR, "", nullptr)                                              \
    X(SYSPRIO, KW_EXPR, "", nullptr)                                               \
    X(FESK, KW_BOOL, "false", nullptr)                                             \
    X(VM_IMAGE_ALGORITHM, KW_STRING, "", nullptr)                                  \
    X(QZ_SUPPORT, KW_BOOL, "false", nullptr)                                       \
    X(QZ_CACHE_BLOCKS, KW_BOOL, "false", nullptr)                                  \
    X(QZ_MIN_BLOCK_SIZE, KW_INT, "32", nullptr)                                    \
    X(QZ_ENABLE_PASSTHROUGH, KW_BOOL, "false", nullptr)                            \
    X(QZ_SECURITY_BLOCK_FILTER, KW_BOOL, "false", nullptr)                         \
    X(RAS_DIRECTORY, KW_STRING, "", nullptr)                                       \
    X(RAS_TRACE_FLAGS, KW_STRING, "", nullptr)                                     \
    X(MACHINE_AUTHENTICATE, KW_BOOL, "false", nullptr)                             \
    X(COPY_STEP_FOR_QUERY, KW_BOOL, "false", nullptr)                              \
    X(DSTG_TIME, KW_CHOICE, "JIT", "JIT|AT_SUBMIT")                                \
    X(DSTG_MIN_SCHEDULING_INTERVAL, KW_INT, "0", nullptr)                          \
    X(SCHEDULE_BY_RESOURCES, KW_LIST, "", nullptr)                                 \
    X(RESERVATION_PRIORITY, KW_STRING, "NONE", nullptr)                            \
    X(RESERVATION_SETUP_TIME, KW_INT, "60", nullptr)                               \
    X(RESERVATION_MIN_ADVANCE_TIME, KW_INT, "0", nullptr)                          \
    X(MAX_RESERVATIONS, KW_LIMIT, "10", nullptr)                                   \
    X(PREEMPTION_SUPPORT, KW_CHOICE, "NONE", "NOT_SET|NONE|FULL|NO_ADAPTER")       \
    X(FAILOVER_HEARTBEAT_INTERVAL, KW_INT, "300", nullptr)                         \
    X(FAILOVER_HEARTBEAT_RETRIES, KW_INT, "6", nullptr)                            \
    X(CM_CHECK_USERID, KW_BOOL, "true", nullptr)                                   \
    X(SCALE_ACROSS_SCHEDULING_TIMEOUT, KW_INT, "300", nullptr)                     \
    X(RESTARTS_PER_HOUR, KW_INT, "12", nullptr)                                    \
    X(CM_STREAM_PORT, KW_INT, "9614", nullptr)                                     \
    X(CM_COLLECTOR_STREAM_PORT, KW_INT, "9612", nullptr)                           \
    X(MASTER_STREAM_PORT, KW_INT, "9616", nullptr)                                 \
    X(MASTER_DGRAM_PORT, KW_INT, "9617", nullptr)                                  \
    X(MASTER_CONFIG_PORT, KW_INT, "9601", nullptr)                                 \
    X(SCHEDD_STREAM_PORT, KW_INT, "9605", nullptr)                                 \
    X(STARTD_STREAM_PORT, KW_INT, "9611", nullptr)                                 \
    X(COMM_DIRECTORY, KW_STRING, "/tmp/corvane/comm", nullptr)                     \
    X(LOG_DIRECTORY, KW_STRING, "/tmp/corvane/log", nullptr)                       \
    X(SPOOL_DIRECTORY, KW_STRING, "/tmp/corvane/spool", nullptr)                   \
    X(EXECUTE_DIRECTORY, KW_STRING, "/tmp/corvane/execute", nullptr)               \
    X(HISTORY_FILE, KW_STRING, "", nullptr)                                        \
    X(RESERVATION_HISTORY_FILE, KW_STRING, "", nullptr)                            \
    X(BIN_DIRECTORY, KW_STRING, "/usr/bin", nullptr)                               \
    X(DEBUGFLAGS, KW_STRING, "", nullptr)                                          \
    X(MAX_LOG_SIZE, KW_INT64, "67108864", nullptr)                                 \
    X(MAX_LOGBUFFER_SIZE, KW_INT64, "0", nullptr)                                  \
    X(TRUNC_ON_OPEN, KW_BOOL, "false", nullptr)                                    \
    X(SEC_ENABLEMENT, KW_STRING, "", nullptr)                                      \
    X(MUNGE_SOCKET, KW_STRING, "", nullptr)                                        \
    X(DAEMON_USER, KW_STRING, "", nullptr)                                         \
    X(SEC_ADMIN_GROUP, KW_STRING, "", nullptr)                                     \
    X(SEC_SERVICES_GROUP, KW_STRING, "", nullptr)                                  \
    X(DCE_ENABLEMENT, KW_BOOL, "false", nullptr)                                   \
    X(DCE_ADMIN_GROUP, KW_STRING, "", nullptr)                                     \
    X(CV_RSH_COMMAND, KW_STRING, "default", nullptr)                               \
    X(FAIR_SHARE_TOTAL_SHARES, KW_INT, "0", nullptr)                               \
    X(FAIR_SHARE_INTERVAL, KW_INT, "168", nullptr)                                 \
    X(FLOATING_RESOURCES, KW_LIST, "", nullptr)                                    \
    X(MAX_CONNECTIONS, KW_INT, "1024", nullptr)                                    \
    X(MAX_CONNECTIONS_PER_PEER, KW_INT, "64", nullptr)                              \
    X(RELEASEDIR, KW_STRING, "", nullptr)                                          \
    X(HOSTS_FILE, KW_STRING, "", nullptr)                                          \
    CV_MASTER_KEYWORDS(X)

// The master's keywords: its own program and log, the programs, logs and
// core-dump directories of the daemons it supervises (a log name without a
// "/" is taken in LOG_DIRECTORY), the restart limit's mail and the mail
// submission program.
#define CV_MASTER_KEYWORDS(X)                                  \
    X(MASTER, KW_STRING, "", nullptr)                          \
    X(MASTER_LOG, KW_STRING, "MasterLog", nullptr)             \
    X(MASTER_COREDUMP_DIR, KW_STRING, "", nullptr)             \
    X(NEGOTIATOR, KW_STRING, "", nullptr)                      \
    X(NEGOTIATOR_LOG, KW_STRING, "NegotiatorLog", nullptr)     \
    X(NEGOTIATOR_COREDUMP_DIR, KW_STRING, "", nullptr)         \
    X(SCHEDD, KW_STRING, "", nullptr)                          \
    X(SCHEDD_LOG, KW_STRING, "ScheddLog", nullptr)             \
    X(SCHEDD_COREDUMP_DIR, KW_STRING, "", nullptr)             \
    X(STARTD, KW_STRING, "", nullptr)                          \
    X(STARTD_LOG, KW_STRING, "StartdLog", nullptr)             \
    X(STARTD_COREDUMP_DIR, KW_STRING, "", nullptr)             \
    X(STARTER, KW_STRING, "", nullptr)                         \
    X(STARTER_LOG, KW_STRING, "StarterLog", nullptr)           \
    X(STARTER_COREDUMP_DIR, KW_STRING, "", nullptr)            \
    X(KBDD, KW_STRING, "", nullptr)                            \
    X(KBDD_LOG, KW_STRING, "KbdLog", nullptr)                  \
    X(KBDD_COREDUMP_DIR, KW_STRING, "", nullptr)               \
    X(KBDD_RUNS_HERE, KW_BOOL, "false", nullptr)               \
    X(REGION_MGR, KW_STRING, "", nullptr)                      \
    X(REGION_MGR_LOG, KW_STRING, "RegionMgrLog", nullptr)      \
    X(REGION_MGR_COREDUMP_DIR, KW_STRING, "", nullptr)         \
    X(RESOURCE_MGR, KW_STRING, "", nullptr)                    \
    X(RESOURCE_MGR_LOG, KW_STRING, "ResourceMgrLog", nullptr)  \
    X(RESOURCE_MGR_COREDUMP_DIR, KW_STRING, "", nullptr)       \
    X(SCHEDD_STATUS_PORT, KW_INT, "9606", nullptr)             \
    X(PUBLISH_OBITUARIES, KW_BOOL, "true", nullptr)            \
    X(OBITUARY_LOG_LENGTH, KW_INT, "20", nullptr)              \
    X(START_DAEMONS, KW_BOOL, "true", nullptr)                 \
    X(MAIL, KW_STRING, "/usr/sbin/sendmail", nullptr)          \
    CV_MASTER_ADMIN_KEYWORDS(X)

// The master's administrative settings: the saved-log directory and its
// switch, the accounting words (A_ON: the job history, A_RES: the
// reservation history), the seconds between a running job's limit checks
// and between its accounting updates (the master warns of values below 1
// and leaves them as given), and the file-system monitor's check interval
// (minutes, below 1: none) and bounds (free bytes and free inodes, each a
// low and a high bound; -1 never fires).
#define CV_MASTER_ADMIN_KEYWORDS(X)                            \
    X(SAVELOGS, KW_STRING, "", nullptr)                        \
    X(SAVE_LOGS, KW_BOOL, "false", nullptr)                    \
    X(ACCT, KW_LIST, "", nullptr)                              \
    X(JOB_LIMIT_POLICY, KW_INT, "300", nullptr)                \
    X(JOB_ACCT_Q_POLICY, KW_INT, "300", nullptr)               \
    X(FS_INTERVAL, KW_INT, "5", nullptr)                       \
    X(FS_NOTIFY_LOW, KW_INT64, "768000", nullptr)              \
    X(FS_NOTIFY_HIGH, KW_INT64, "1048576", nullptr)            \
    X(FS_SUSPEND_LOW, KW_INT64, "-1", nullptr)                 \
    X(FS_SUSPEND_HIGH, KW_INT64, "-1", nullptr)                \
    X(FS_TERMINATE_LOW, KW_INT64, "-1", nullptr)               \
    X(FS_TERMINATE_HIGH, KW_INT64, "-1", nullptr)              \
    X(INODE_NOTIFY_LOW, KW_INT64, "1000", nullptr)             \
    X(INODE_NOTIFY_HIGH, KW_INT64, "1500", nullptr)            \
    X(INODE_SUSPEND_LOW, KW_INT64, "-1", nullptr)              \
    X(INODE_SUSPEND_HIGH, KW_INT64, "-1", nullptr)             \
    X(INODE_TERMINATE_LOW, KW_INT64, "-1", nullptr)            \
    X(INODE_TERMINATE_HIGH, KW_INT64, "-1", nullptr)

// The keywords of a cluster stanza: one cluster of a multicluster.
#define CV_MCLUSTER_KEYWORDS(X)                                \
    X(LOCAL, KW_BOOL, "false", nullptr)                        \
    X(MAIN_SCALE_ACROSS_CLUSTER, KW_BOOL, "false", nullptr)    \
    X(ALLOW_SCALE_ACROSS_JOBS, KW_BOOL, "false", nullptr)      \
    X(CENTRAL_MANAGER_LIST, KW_LIST, "", nullptr)              \
    X(INBOUND_HOSTS, KW_LIST, "", nullptr)                     \
    X(OUTBOUND_HOSTS, KW_LIST, "", nullptr)                    \
    X(INBOUND_SCHEDD_PORT, KW_INT, "9605", nullptr)

// The scheduler type (SCHEDULER_TYPE).
enum Sched_Type { HOLD_AND_DEFER_SCHEDULER = 0, HARD_SCHEDULER = 1, API_SCHEDULER = 2 };
// The data-staging time (DSTG_TIME).
enum DstgTime { DSTG_JIT = 0, DSTG_AT_SUBMIT = 1 };
// The preemption support type (PREEMPTION_SUPPORT).
enum PmptSupType { PMPT_SUP_NOT_SET = 0, PMPT_SUP_NONE = 1, PMPT_SUP_FULL = 2, PMPT_SUP_NO_ADAPTER = 3 };

// The local cluster and, as cluster stanzas, the clusters of a multicluster.
class CvCluster : public CvConfig {
public:
    enum Keyword {
#define X(name, kind, def, choices) CK_##name,
        CV_CLUSTER_KEYWORDS(X)
#undef X
        CK_COUNT
    };
    enum MClusterKeyword {
#define X(name, kind, def, choices) MK_##name,
        CV_MCLUSTER_KEYWORDS(X)
#undef X
        MK_COUNT
    };

    CvCluster();
    ~CvCluster() override;

    CV_Type sub_type() const override { return CV_ClusterType; }
    const char* type_name() const override { return "CvCluster"; }
    void init_default() override { values.init_defaults(keyword_table()); }

    static const KeywordTable& keyword_table();
    static const KeywordTable& mcluster_keyword_table();

    // Global settings of the local cluster.
    const Vector<string>& get_central_manager_list() const { return list(CK_CENTRAL_MANAGER_LIST); }
    const Vector<string>& get_resource_manager_list() const { return list(CK_RESOURCE_MANAGER_LIST); }
    const Vector<string>& get_administrator_list() const { return list(CK_ADMINISTRATOR_LIST); }
    int get_min_cm_cycle_delay() const { return integer(CK_MIN_CM_CYCLE_DELAY); }
    int get_max_cm_cycle_delay() const { return integer(CK_MAX_CM_CYCLE_DELAY); }
    // Seconds a backfill cycle may spend before it leaves the queues not
    // yet walked for the next one (0 or below: no limit).
    int get_negotiator_cycle_time_limit() const { return integer(CK_NEGOTIATOR_CYCLE_TIME_LIMIT); }
    int get_max_top_dogs() const { return integer(CK_MAX_TOP_DOGS); }
    // Steps whose queue system priority is below it are not scheduled.
    int get_sysprio_threshold_to_ignore_step() const { return integer(CK_SYSPRIO_THRESHOLD_TO_IGNORE_STEP); }
    int get_scheduler_type() const { return integer(CK_SCHEDULER_TYPE); }
    string get_scheduler_type_str() const;
    bool isApi() const { return get_scheduler_type() == API_SCHEDULER; }
    bool isBackfill() const { return get_scheduler_type() == HARD_SCHEDULER; }
    int get_cm_rescan_queue() const { return integer(CK_CM_RESCAN_QUEUE); }
    int get_cm_parallel_hold() const { return integer(CK_CM_PARALLEL_HOLD); }
    int get_cm_remove_completed() const { return integer(CK_CM_REMOVE_COMPLETED); }
    int get_cm_reject_defer() const { return integer(CK_CM_REJECT_DEFER); }
    double get_cm_loadavg_increment() const { return values.real(CK_CM_LOADAVG_INCREMENT); }
    int get_machine_update_interval() const { return integer(CK_MACHINE_UPDATE_INTERVAL); }
    int get_cm_recalculate_sysprio_interval() const { return integer(CK_CM_RECALCULATE_SYSPRIO_INTERVAL); }
    int get_cm_heartbeat_interval() const { return integer(CK_CM_HEARTBEAT_INTERVAL); }
    int get_fesk() const { return integer(CK_FESK); }
    const string& get_vm_image_algorithm() const { return values.text(CK_VM_IMAGE_ALGORITHM); }
    bool qzSupported() const { return integer(CK_QZ_SUPPORT) != 0; }
    bool qzActive() const { return qz_active; }
    void set_qz_active(bool on) { qz_active = on; }
    int get_qz_cache_blocks() const { return integer(CK_QZ_CACHE_BLOCKS); }
    int get_qz_min_block_size() const { return integer(CK_QZ_MIN_BLOCK_SIZE); }
    int get_qz_enable_passthrough() const { return integer(CK_QZ_ENABLE_PASSTHROUGH); }
    int get_qz_security_block_filter() const { return integer(CK_QZ_SECURITY_BLOCK_FILTER); }
    const string& get_ras_directory() const { return values.text(CK_RAS_DIRECTORY); }
    const string& get_ras_trace_flags() const { return values.text(CK_RAS_TRACE_FLAGS); }
    int get_machine_authenticate() const { return integer(CK_MACHINE_AUTHENTICATE); }
    int get_copy_step_for_query() const { return integer(CK_COPY_STEP_FOR_QUERY); }
    int get_dstg_time() const { return integer(CK_DSTG_TIME); }
    // Seconds that the planned starts of two data-staging windows are kept
    // apart (0: none).
    int get_dstg_min_scheduling_interval() const { return integer(CK_DSTG_MIN_SCHEDULING_INTERVAL); }
    const Vector<string>& get_schedule_by_resources() const { return list(CK_SCHEDULE_BY_RESOURCES); }
    bool scheduleBy(const string& resource) const;
    bool reservationPriorityHigh() const;
    int get_reservation_setup_time() const { return integer(CK_RESERVATION_SETUP_TIME); }
    int get_reservation_min_advance_time() const { return integer(CK_RESERVATION_MIN_ADVANCE_TIME); }
    int get_max_reservations() const { return integer(CK_MAX_RESERVATIONS); }
    PmptSupType get_preemption_support_type() const {
        return static_cast<PmptSupType>(integer(CK_PREEMPTION_SUPPORT));
    }
    int get_failover_heartbeat_interval() const { return integer(CK_FAILOVER_HEARTBEAT_INTERVAL); }
    int get_failover_heartbeat_retries() const { return integer(CK_FAILOVER_HEARTBEAT_RETRIES); }
    int get_cm_check_userid() const { return integer(CK_CM_CHECK_USERID); }
    int get_scale_across_scheduling_timeout() const { return integer(CK_SCALE_ACROSS_SCHEDULING_TIMEOUT); }
    int get_restarts_per_hour() const { return integer(CK_RESTARTS_PER_HOUR); }
    int get_cm_stream_port() const { return integer(CK_CM_STREAM_PORT); }
    int get_cm_collector_stream_port() const { return integer(CK_CM_COLLECTOR_STREAM_PORT); }
    int get_master_stream_port() const { return integer(CK_MASTER_STREAM_PORT); }
    int get_master_dgram_port() const { return integer(CK_MASTER_DGRAM_PORT); }
    int get_master_config_port() const { return integer(CK_MASTER_CONFIG_PORT); }
    int get_schedd_stream_port() const { return integer(CK_SCHEDD_STREAM_PORT); }
    int get_startd_stream_port() const { return integer(CK_STARTD_STREAM_PORT); }
    const string& get_comm_directory() const { return values.text(CK_COMM_DIRECTORY); }
    const string& get_log_directory() const { return values.text(CK_LOG_DIRECTORY); }
    const string& get_spool_directory() const { return values.text(CK_SPOOL_DIRECTORY); }
    const string& get_execute_directory() const { return values.text(CK_EXECUTE_DIRECTORY); }
    const string& get_history_file() const { return values.text(CK_HISTORY_FILE); }
    const string& get_reservation_history_file() const { return values.text(CK_RESERVATION_HISTORY_FILE); }
    const string& get_bin() const { return values.text(CK_BIN_DIRECTORY); }
    const string& get_debugflags() const { return values.text(CK_DEBUGFLAGS); }
    long get_max_log_size() const { return values.number(CK_MAX_LOG_SIZE); }
    long get_max_logbuffer_size() const { return values.number(CK_MAX_LOGBUFFER_SIZE); }
    int get_trunc_on_open() const { return integer(CK_TRUNC_ON_OPEN); }
    const string& get_sec_enablement() const { return values.text(CK_SEC_ENABLEMENT); }
    const string& get_munge_socket() const { return values.text(CK_MUNGE_SOCKET); }
    const string& get_daemon_user() const { return values.text(CK_DAEMON_USER); }
    const string& get_hosts_file() const { return values.text(CK_HOSTS_FILE); }
    const string& get_sec_admin_group() const { return values.text(CK_SEC_ADMIN_GROUP); }
    const string& get_sec_services_group() const { return values.text(CK_SEC_SERVICES_GROUP); }
    int get_dce_enablement() const { return integer(CK_DCE_ENABLEMENT); }
    const string& get_dce_admin_group() const { return values.text(CK_DCE_ADMIN_GROUP); }
    const string& get_cv_rsh_command() const { return values.text(CK_CV_RSH_COMMAND); }
    int get_fair_share_total_shares() const { return integer(CK_FAIR_SHARE_TOTAL_SHARES); }
    int get_fair_share_interval() const { return integer(CK_FAIR_SHARE_INTERVAL); }
    int get_max_connections() const { return integer(CK_MAX_CONNECTIONS); }
    int get_max_connections_per_peer() const { return integer(CK_MAX_CONNECTIONS_PER_PEER); }
    // The release directory: its bin/ holds the commands a local cluster
    // runs to forward a request to the main scale-across cluster.
    const string& get_releasedir() const { return values.text(CK_RELEASEDIR); }
    // The master's keywords (CV_MASTER_KEYWORDS), by keyword.
    const string& master_text(Keyword k) const { return values.text(k); }
    const string& get_master_coredump_dir() const { return values.text(CK_MASTER_COREDUMP_DIR); }
    int master_int(Keyword k) const { return integer(k); }
    long master_number(Keyword k) const { return values.number(k); }
    // Whether daemon logs are saved: SAVE_LOGS until the master switches it
    // (for as long as this reading of the configuration lasts).
    int get_save_logs() const {
        const int set = save_logs_switch_.load();
        return set >= 0 ? set : integer(CK_SAVE_LOGS);
    }
    void set_save_logs(int on) { save_logs_switch_ = on ? 1 : 0; }
    // ACCT holds `word`.
    bool accounting_has(const char* word) const;

    // The cluster resources (FLOATING_RESOURCES "name(total)" words): the
    // resource of that name at that level (context 0 when not given), or
    // null.
    CvResource* getResource(const string& resource, int level = 0) { return resources.getResource(resource, level); }
    CvResourceList& resourceList() { return resources; }
    // Builds the resources from FLOATING_RESOURCES; answers the words that
    // are not "name(total)".
    Vector<string> build_resources();

    // The multicluster record of this cluster (the cluster stanza marked
    // LOCAL), with a reference for the caller; null when there is none.
    CvMCluster* getMCluster();
    // The record of the main scale-across cluster, with a reference; null
    // when none of the cluster stanzas is one.
    CvMCluster* getMainCluster();
    bool isScaleAcrossMain();
    bool isScaleAcrossLocal();
    // The names of the cluster stanzas; the local one's also names this
    // cluster.
    void set_mcluster_names(const Vector<string>& names, const string& local);

    // The multicluster flag: the configuration has cluster stanzas.
    int get_multicluster() const { return multicluster; }
    void set_multicluster(int on) { multicluster = on; }

    // MACHPRIO and SYSPRIO: the cluster owns the expressions. Each setter
    // frees the expression held before and marks its change bit.
    EXPR* get_machprio() const { return machprio_expr; }
    EXPR* get_sysprio() const { return sysprio_expr; }
    void machprio(EXPR* expr);
    void sysprio(EXPR* expr);
    const ChangeBits& changes() const { return change_bits; }

    int supportTopologyScheduling() const { return topology_scheduling; }
    void setTopologyScheduling(int on) { topology_scheduling = on; }

    // A cluster stanza's settings (multicluster member).
    int get_local() const { return integer(MK_LOCAL); }
    int get_main_scale_across_cluster() const { return integer(MK_MAIN_SCALE_ACROSS_CLUSTER); }
    int get_allow_scale_across_jobs() const { return integer(MK_ALLOW_SCALE_ACROSS_JOBS); }
    const Vector<string>& get_mcluster_central_manager_list() const { return list(MK_CENTRAL_MANAGER_LIST); }

    // The class rules (PREEMPT_CLASS, START_CLASS, START_CLASS_EXCEPT of
    // the class stanzas): those of the class's own stanza, else those of
    // the "default" class stanza. Null when the class has no such rule (no
    // entry, or no constraint).
    const std::vector<PreemptClassEntry>* getPreemptclass(const char* class_name) const;
    const StartClassRule* getCMStartclass(const char* class_name) const;
    // getCMStartclass("allclasses") without the look-up by name: the start
    // checks ask for the cluster-wide rule on every machine they look at.
    const StartClassRule* getAllClassesStartclass() const;
    // Set while the configuration is built, once per class stanza.
    void set_class_rules(const char* class_name, std::vector<PreemptClassEntry> preempt, StartClassRule start);

    // The cluster's machines as the last cluster query consolidated them:
    // the central manager serving it, the configured machines (name order),
    // those of them that never reported (absent) and the totals over the
    // reported ones. Only the cluster query sets and reads them, under the
    // process-wide control.
    struct MachineInfo {
        std::vector<std::string> machines, absent;
        MachineTotals totals;
    };
    void set_central_manager(const string& name) { serving_central_manager = name; }
    const string& get_central_manager() const { return serving_central_manager; }
    // Recomputes the machine info from the figures of every machine of the
    // machine table.
    void consolidate_machine_info(const std::vector<MachineFigures>& figures);
    const MachineInfo& machine_info() const { return machine_info_; }

    // The switch networks the cluster's machines reported, in the order
    // first seen (each once); read and added under the cluster's network
    // lock.
    std::vector<uint64_t> get_networkid_list_copy() const;
    void add_networkid(uint64_t id);
    // A step firmly bound to a reservation may run past the reservation's
    // end.
    bool reservationCanBeExceeded() const { return reservation_can_be_exceeded.load(); }
    void reservationCanBeExceeded(bool on) { reservation_can_be_exceeded.store(on); }

private:
    int integer(int i) const { return static_cast<int>(values.number(i)); }
    struct ClassRules {
        std::vector<PreemptClassEntry> preempt;
        StartClassRule start;
    };
    const ClassRules* class_rules(const char* class_name) const;
    const Vector<string>& list(int i) const { return values.list(i); }

    CvMCluster* find_record(const string& cluster);

    CvResourceList resources;
    Vector<string> mcluster_names;
    string local_name;
    int multicluster = 0;
    int topology_scheduling = 0;
    bool qz_active = false;
    EXPR* machprio_expr = nullptr;
    EXPR* sysprio_expr = nullptr;
    ChangeBits change_bits;
    // Hashed transparently: a look-up by a C text builds no key. Node
    // selection asks for every machine it checks.
    std::unordered_map<std::string, ClassRules, TextHash, std::equal_to<>> rules_by_class;
    // The rules of the "default" stanza, which a class without its own
    // takes; null until there are any. Entries are never removed.
    const ClassRules* default_rules = nullptr;
    // The rules of the stanza named "allclasses", kept the same way.
    const ClassRules* all_classes_rules = nullptr;
    string serving_central_manager;
    MachineInfo machine_info_;
    mutable Mutex networkid_lock;
    std::vector<uint64_t> networkid_list;
    std::atomic<bool> reservation_can_be_exceeded{false};
    std::atomic<int> save_logs_switch_{-1};
};

#endif
