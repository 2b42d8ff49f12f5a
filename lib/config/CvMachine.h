#ifndef CV_CONFIG_CVMACHINE_H
#define CV_CONFIG_CVMACHINE_H

#include <cstdint>

#include "config/ChangeBits.h"
#include "config/Machine.h"
#include "config/MachineResources.h"
#include "util/Vector.h"

class CvMachineGroup;
class OutboundTransAction;

// The keywords of a machine stanza.
#define CV_MACHINE_KEYWORDS(X)                          \
    X(SUPER_NODE, KW_INT, "-1", nullptr)                \
    X(SUPER_SEGMENT, KW_INT, "-1", nullptr)             \
    X(SHUFFLE_EXCHANGE_SEGMENT, KW_INT, "-1", nullptr)  \
    X(SECTOR, KW_INT, "-1", nullptr)                    \
    X(MASTER_NODE_EXCLUSIVE, KW_BOOL, "false", nullptr) \
    X(MAX_JOBS_SCHEDULED, KW_LIMIT, "-1", nullptr)      \
    X(FEATURE, KW_LIST, "", nullptr)                    \
    X(MACHINE_MODE, KW_STRING, "general", nullptr)      \
    X(SUBMIT_ONLY, KW_BOOL, "false", nullptr)           \
    X(RESERVATION_PERMITTED, KW_BOOL, "true", nullptr)  \
    X(SCHEDD_RUNS_HERE, KW_BOOL, "true", nullptr)       \
    X(PUBLIC_SCHEDD, KW_BOOL, "false", nullptr)         \
    X(STARTD_RUNS_HERE, KW_BOOL, "true", nullptr)       \
    X(MACHINE_SPEED, KW_FLOAT, "1.0", nullptr)          \
    X(REGION, KW_STRING, "", nullptr)                   \
    X(ADAPTER_STANZAS, KW_LIST, "", nullptr)            \
    X(POOL_LIST, KW_LIST, "", nullptr)                  \
    X(RESOURCES, KW_LIST, "", nullptr)                  \
    X(CLASS, KW_LIST, "", nullptr)                      \
    X(MAX_STARTERS, KW_INT, "-1", nullptr)

enum HeartbeatStatus_t { HB_UNKNOWN = 0, HB_UP = 1, HB_DOWN = 2, HB_REGION_DOWN = 3 };

// A machine: its configured settings, what its daemons report (each
// reported attribute has a change bit, set when a setter stores a new
// value), its heartbeat status and the ids of the steps it runs.
//
// The stream form carries the name and the reported attributes; lists
// travel as one string of blank-separated names.
class CvMachine : public Machine {
public:
    enum Keyword {
#define X(name, kind, def, choices) K_##name,
        CV_MACHINE_KEYWORDS(X)
#undef X
        K_COUNT
    };

    CvMachine();
    ~CvMachine() override;

    CV_Type type() const override { return CV_ContextType; }
    CV_Type sub_type() const override { return CV_MachineType; }
    const char* type_name() const override { return "CvMachine"; }

    static const KeywordTable& keyword_table();
    void init_default() override { values.init_defaults(keyword_table()); }
    // Takes the name and the settings the configuration gives that name
    // (its machine stanza, else the default machine stanza); current when a
    // machine stanza names it.
    void init(const string& n) override;
    int reInit() override;

    int encode(CvStream& stream) override;
    // Takes every field of the stream form from `from` (read through its
    // fetch, so a daemon's own figures come with it).
    void copy_stream_form(CvMachine& from);
    Element* fetch(CV_Specification id) override;
    // The attribute of that name as the expressions know it (LoadAvg, Arch,
    // OpSys, Machine, Memory, Disk, ...), or null.
    Element* fetch(const char* attribute) override;
    int do_insert(CV_Specification id, Element* element) override;

    // Reported attributes: each setter marks the attribute's change bit when
    // the value is new.
    void set_architecture(const string& v);
    void set_custom_metric(int v);
    void set_disk(int64_t v);
    void set_keyboard_idle(int v);
    void set_load_average(double v);
    void set_tmp(int64_t v);
    void set_master_node_exclusive(int v);
    void set_opsys(const string& v);
    void set_startd_configtime(int v);
    void set_startd_running(int v);
    void set_startd_enteredstate(int v);
    void set_startd_state(const string& v);
    void set_pages_paged_in(int64_t v);
    void set_pages_paged_out(int64_t v);
    void set_pages_freed(int64_t v);
    void set_pages_scanned(int64_t v);
    void set_free_real_memory(int64_t v);
    // A negative delay is stored as 0.0.
    void set_hierarchical_level_delay(double v);
    void set_large_page_free(int64_t v);
    void set_startd_microsec_time(int v);
    void set_super_node(int v);
    void set_super_segment(int v);
    void set_shuffle_exchange_segment(int v);
    void set_sector(int v);
    // The energy-aware setting, from the configuration and the master's
    // report.
    void set_energy_aware(int v);
    // Replaces the features with the names of `list` (none for null) and
    // registers them as feature names; marks the attribute every time.
    void set_feature_list(Element* list);

    const string& get_architecture() const { return architecture; }
    int get_custom_metric() const { return custom_metric; }
    int64_t get_disk() const { return disk; }
    int get_keyboard_idle() const { return keyboard_idle; }
    double get_load_average() const { return load_average; }
    int64_t get_tmp() const { return tmp_space; }
    int get_master_node_exclusive() const { return master_node_exclusive; }
    const string& get_opsys() const { return opsys; }
    int get_startd_configtime() const { return startd_config_time; }
    int get_startd_running() const { return startd_running; }
    int get_startd_enteredstate() const { return startd_entered_state; }
    const string& get_startd_state() const { return startd_state; }
    int64_t get_pages_paged_in() const { return pages_paged_in; }
    int64_t get_pages_paged_out() const { return pages_paged_out; }
    int64_t get_pages_freed() const { return pages_freed; }
    int64_t get_pages_scanned() const { return pages_scanned; }
    int64_t get_free_real_memory() const { return free_real_memory; }
    double get_hierarchical_level_delay() const { return hierarchical_level_delay; }
    int64_t get_large_page_free() const { return large_page_free; }
    int get_startd_microsec_time() const { return startd_microsec_time; }
    int get_energy_aware() const { return energy_aware; }
    int get_super_node() const { return super_node; }
    int get_super_segment() const { return super_segment; }
    int get_shuffle_exchange_segment() const { return shuffle_exchange_segment; }
    int get_sector() const { return sector; }
    const Vector<string>& get_feature_list() const { return feature_list; }
    int64_t get_real_memory() const { return real_memory; }
    int get_cpus() const { return cpus; }
    // Swap space the startd reports (KiB).
    int64_t get_swap_space() const { return swap_space; }
    void set_swap_space(int64_t v);

    // Configured settings.
    int get_max_jobs_scheduled() const { return static_cast<int>(values.number(K_MAX_JOBS_SCHEDULED)); }
    const string& get_machine_mode() const { return values.text(K_MACHINE_MODE); }
    int get_submit_only() const { return static_cast<int>(values.number(K_SUBMIT_ONLY)); }
    int get_reservation_permitted() const { return static_cast<int>(values.number(K_RESERVATION_PERMITTED)); }
    int get_schedd_runs_here() const { return static_cast<int>(values.number(K_SCHEDD_RUNS_HERE)); }
    int get_startd_runs_here() const { return static_cast<int>(values.number(K_STARTD_RUNS_HERE)); }
    // What the machine's master reports runs there; marks the change only
    // when the value differs.
    void set_startd_runs_here(int v);
    void set_schedd_runs_here(int v);
    double get_machine_speed() const { return values.real(K_MACHINE_SPEED); }
    const string& getMyRegion() const { return values.text(K_REGION); }
    const Vector<string>& get_adapter_stanzas() const { return values.list(K_ADAPTER_STANZAS); }
    const Vector<string>& get_pool_list() const { return values.list(K_POOL_LIST); }

    Vector<string>& get_reservation_list() { return reservation_list; }

    // The step list: none of these marks a change.
    void set_step_list(Element* list);
    void append_step_list(Element* list);
    void append_step(const string& id) { step_list.insert(id); }
    const Vector<string>& get_step_list() const { return step_list; }

    // Queue `t` to a daemon of this machine (or, queueLocal, to work run
    // here without a peer); the queue owns it from then on. Non-zero when
    // queued (MachineQueue::enQueue).
    int queueSchedd(OutboundTransAction* t);
    int queueStartd(OutboundTransAction* t);
    int queueStreamMaster(OutboundTransAction* t);
    int queueLocal(OutboundTransAction* t);

    void setMachineHeartbeatStatusValue(HeartbeatStatus_t status);
    HeartbeatStatus_t machineHeartbeatStatusValue();

    // Clears flag value 1 of the second daemon-flag word.
    void resetDaemonFlags() { daemon_flags2 &= ~1u; }
    unsigned int get_daemon_flags2() const { return daemon_flags2; }
    void set_daemon_flags2(unsigned int flags) { daemon_flags2 = flags; }

    const ChangeBits& changes() const { return change_bits; }
    void clear_changes() { change_bits.reset(); }

    // Processors, adapters, consumable resources and run policy as the
    // startd reports them (see MachineResources).
    MachineResources& resources() { return machine_resources; }
    const MachineResources& resources() const { return machine_resources; }
    CpuManager* getCpuManager() const { return machine_resources.cpuManager(); }
    McmManager* getMcmManager() const { return machine_resources.mcmManager(); }
    PCoreManager* getPCoreManager() const { return machine_resources.pcoreManager(); }
    RunPolicy* getRunPolicy() const { return machine_resources.runPolicy(); }
    RSetSupportType get_rset_support_type_const() const { return machine_resources.rset_support_type; }
    SmtStateType get_smt_state() const { return machine_resources.smt_state; }
    bool isSmtEnabled() const { return smt_enabled(machine_resources.smt_state); }
    bool isConsumableCpusEnabled() const { return machine_resources.consumable_cpus_enabled; }
    int64_t get_large_page_size() const { return machine_resources.large_page_size; }
    int64_t get_large_page_count() const { return machine_resources.large_page_count; }
    int64_t get_total_real_memory() const { return machine_resources.total_real_memory; }
    const string& level() const { return machine_resources.level; }
    // Replaces the adapters with those of the list's stream form; marks the
    // adapter list changed when they differ. False (nothing changed) for a
    // malformed list.
    bool set_adapter_list(const string& text);
    // Replaces the processor layout with the one of its stream form when it
    // differs (and marks it changed). False (nothing changed) for a
    // malformed layout.
    bool set_processors(const string& text);
    // Replaces the run policy with the one of its stream form when it
    // differs (and marks it changed); false for a malformed text.
    bool set_run_policy(const string& text);
    // The configured pools as numbers (entries that are no number are left out).
    std::vector<int> get_pool_numbers() const;
    const Vector<string>& get_resource_words() const { return values.list(K_RESOURCES); }

    // Makes the machine refer to the machine_group stanza of the current
    // configuration that lists it (none when no group does), holding a
    // reference on it; looks it up only when the configuration changed
    // since the last time. Called with the machine lock held.
    void attach_machine_group_instance();
    // The machine_group stanza attached last, or null; no reference for
    // the caller.
    CvMachineGroup* get_machine_group() const { return machine_group_instance; }
    // Drops the adapters a report names a second time (the later one, with
    // its members; a member named twice in one aggregate likewise), so that
    // every adapter is booked, found and summed once. Logs each. Called with
    // the machine lock held.
    void scrubAdapterList();

    // The central manager's figures of the machine as a status answer
    // carries them: its schedd's state (7 down), the steps its schedd has
    // queued and scheduled, and the tasks running on it. Only the status
    // answer fills them; the daemons' reports leave them alone.
    struct StatusCounts {
        int schedd_state = 7;
        int queued = 0;
        int scheduled = 0;
        int tasks_running = 0;
    };
    const StatusCounts& status() const { return status_counts; }

protected:
    ChangeBits change_bits;
    StatusCounts status_counts;

private:
    template <class T>
    void store(T& field, const T& value, CV_Specification id);
    void apply_configuration();
    void apply_resources();

    HeartbeatStatus_t heartbeat_status = HB_UNKNOWN;
    Vector<string> reservation_list;
    string architecture;
    string opsys;
    int custom_metric = 0;
    int64_t disk = 0;
    double load_average = 0;
    int master_node_exclusive = 0;
    Vector<string> step_list;
    double hierarchical_level_delay = 0;
    Vector<string> feature_list;
    int super_node = -1;
    int super_segment = -1;
    int shuffle_exchange_segment = -1;
    int sector = -1;
    int energy_aware = 0;
    int keyboard_idle = 0;
    int64_t tmp_space = 0;
    int startd_config_time = 0;
    int startd_microsec_time = 0;
    int startd_entered_state = 0;
    int startd_running = 0;
    string startd_state;
    int64_t free_real_memory = 0;
    int64_t pages_paged_in = 0;
    int64_t pages_paged_out = 0;
    int64_t pages_freed = 0;
    int64_t pages_scanned = 0;
    int64_t large_page_free = 0;
    int64_t real_memory = 0;
    int cpus = 0;
    int64_t swap_space = 0;
    unsigned int daemon_flags2 = 0;
    MachineResources machine_resources;
    Vector<string> applied_resource_words;
    CvMachineGroup* machine_group_instance = nullptr;
    int machine_group_generation = -1;
};

#endif
