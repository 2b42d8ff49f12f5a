#ifndef CV_CONFIG_CVCONFIG_H
#define CV_CONFIG_CVCONFIG_H

#include <vector>

#include "config/ConfigContext.h"
#include "config/ConfigKeywords.h"
#include "config/ConfigReader.h"
#include "sdo/CvType.h"
#include "thread/Semaphore.h"
#include "util/SimpleVector.h"
#include "util/Vector.h"

class CvCluster;
class CvMachine;
class CvMCluster;
class CvShmConfig;
struct MasterConfigData;

// A configuration object: a stanza of one type (machine, class, user, ...)
// with its keyword values, its sub-stanzas and the configuration generation
// it was built in. The process's configuration is the set of stanzas of the
// last successful reading; each reading is one generation
// (global_config_count), and an object built or refreshed in it is current.
//
// Stanzas are found by reference: find_stanza and find_substanza hand the
// caller a reference that the caller releases with rel_ref. A holder keeps
// its stanza alive across a reconfiguration that replaces it.
class CvConfig : public ConfigContext {
public:
    CvConfig();
    ~CvConfig() override;

    int insert(CV_Specification id, Element* element) override;
    Element* fetch(CV_Specification) override { return nullptr; }
    Element* fetch(const char* name) override { return Context::fetch(name); }

    virtual void clearSubstanzas();
    // True when the object belongs to the latest configuration reading.
    virtual int isCurrent();
    // True while someone besides the configuration holds a reference.
    virtual int inUse() { return display_ref() > 1; }
    // Makes the object current (it was read again in this generation).
    virtual int refresh(CvConfig* from);
    virtual int reInit() { return 1; }
    virtual int merge(CvConfig*) { return 1; }
    virtual int isUptoDate() { return 0; }
    virtual SimpleVector<CvMCluster*>& getMClusterVector() { return mclusters; }
    virtual Vector<CvConfig*>* select_substanza_list(CV_Type) { return nullptr; }

    int default_is_initialized() override;
    // The generation the object was built or refreshed in.
    int generation();

    // The keyword values of the stanza (defaults filled in).
    const KeywordValues& keywords() const { return values; }
    void set_keywords(const KeywordValues& v) { values = v; }

    // A sub-stanza of this stanza by name, with a reference; null when none.
    CvConfig* find_substanza(const string& name, CV_Type type);
    CvConfig* get_substanza(const string& name, CV_Type type) { return find_substanza(name, type); }
    // Takes a reference on `sub`.
    void add_substanza(CvConfig* sub);
    // The sub-stanza after `after` (the first for null), without a
    // reference; null after the last.
    CvConfig* next_substanza(CvConfig* after);

    // A stanza of the process's configuration, with a reference; null when
    // the configuration has no stanza of that name and type. Machines are
    // looked up in the machine table; the CPU manager (CV_CpuManagerType)
    // and the core manager (CV_PCoreManagerType) of a machine under the
    // machine's name. The module manager shares the CPU manager's type, and
    // modules and cores are many to a machine: they are reached through
    // the machine (getMcmManager) and their managers.
    static CvConfig* find_stanza(const string& name, CV_Type type);
    static CvConfig* get_stanza(const string& name, CV_Type type) { return find_stanza(name, type); }
    // The first machine_group stanza (the default one aside, in no set
    // order) that lists `machine` (CvMachineGroup::holds), with a
    // reference; null when none does.
    static CvConfig* find_machine_group_of(const CvMachine& machine);
    // Every machine_group stanza (the default one aside) in name order,
    // each with a reference the caller gives up. The stanza registry's lock
    // (read) stands for a group-sync lock while they are collected.
    static std::vector<CvConfig*> machine_groups();
    // Every stanza of `type` (its "default" one included) in name order,
    // each with a reference the caller gives up.
    static std::vector<CvConfig*> stanzas_of(CV_Type type);

    // Reads the configuration from `path` (and the files it includes) and,
    // when it has no error, makes it the process's configuration: a new
    // generation, new stanzas, this_cluster replaced, machines of the
    // machine table created or refreshed. With errors the configuration in
    // force stays and every error is in `errors`. Answers 1 on success.
    static int read_config(const char* path, ConfigErrors& errors);
    // The same from text; `name` names it in errors.
    static int read_config_text(const char* text, const char* name, ConfigErrors& errors);
    // The configuration file the process reads: CORV_CONFIG when it is set
    // (for a set-user-id program only when the caller's real uid is 0), else
    // the CorvConfig key of the master configuration file. Empty when
    // neither names one.
    static string config_file_path();
    // Makes the text form of a reading the process's configuration, as
    // read_config does with what it read.
    static int read_config(const RawConfig& raw, ConfigErrors& errors);

    // The configuration segment (docs/configuration.md). load_configuration
    // takes the configuration from the segment when a current one lies
    // under the configured key and was read from `path`, and reads `path`
    // otherwise; answers 1 when a configuration is in force.
    static int load_configuration(const string& path, ConfigErrors& errors);
    // The master configuration file's data (the caller deletes them); null
    // when there is no master configuration file.
    static MasterConfigData* masterConfig();
    // The segment under the first key of the master configuration data,
    // attached for reading; null when there is none (logged under `mask`).
    static CvShmConfig* getShm(uint64_t mask);
    // Takes the configuration from the segment: 1 when it verified, is
    // current and was read from `path`; 0 when it is not (nothing changes);
    // -1 when it was current but its contents could not be built (`errors`).
    static int readFromShm(CvShmConfig* shm, const string& path, ConfigErrors& errors);
    // Detaches and frees the handle, and clears the pointer.
    static void releaseShm(CvShmConfig*& shm);
    // Runs the configurator `program` (no arguments) to build the segment
    // and answers its exit status; -1 when it could not be run.
    static int runConfigurator(const string& program);

    // Registers the names of a list element as names of `type` (features)
    // and copies its strings into `into`.
    static void add_stringlist(Element* list, CV_Type type);
    static void insert_stringlist(Element* list, Vector<string>& into);
    // True for `name` registered as a name of `type`.
    static bool is_registered_name(const string& name, CV_Type type);
    // No stanza type is built partly from daemon reports, so none is hybrid.
    static bool isHybrid(CV_Type) { return false; }

    static void set_config_count(int count);

    // The settings the configuration gives the machine `name`: its machine
    // stanza, else the default machine stanza. Answers true when a machine
    // stanza names it.
    static bool machine_keywords(const string& name, KeywordValues& out);
    // The names of the machine stanzas of the configuration in force (the
    // default one aside), in the order of the files.
    static std::vector<string> machine_names();
    // True once a configuration has been read.
    static bool configuration_loaded();
    // Drops the process's configuration (stanzas and this_cluster); the
    // machine table stays.
    static void clear_configuration();
    // Logs, under the central manager's category (D_CM), how many stanzas
    // of each type the configuration in force holds and how many machines
    // the machine table holds.
    static void print_CM_btree_info();

    // The local cluster of the configuration in force; valid while the
    // configuration lock is held (a holder beyond that takes a reference).
    static CvCluster* this_cluster;
    static int global_config_count;
    static int categories;

protected:
    KeywordValues values;
    std::vector<CvConfig*> substanzas;
    SimpleVector<CvMCluster*> mclusters;

private:
    int config_generation;
    Semaphore config_count_lock;
};

// The master configuration file: /etc/Corv.cfg.
const char* get_corv_cfg();
// The value of `keyword` in a master configuration file ("KEY = value"
// lines, "#" comments), as a heap copy the caller frees; null when the file
// or the key is missing.
char* get_config_value(const char* file, const char* keyword);

#endif
