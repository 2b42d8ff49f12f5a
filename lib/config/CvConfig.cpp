/*
 * Turns the text form of a configuration into stanza objects and makes them the process's
 * configuration. The read_config functions pass a RawConfig to Builder, which fills a
 * Configuration that nobody else sees yet; when that adds no error, install publishes it in
 * `current`, raises the generation count, and then brings machines, group members and multicluster
 * records into line. Lookups read `current` under registry_lock and take a reference before they
 * let the lock go, because a later install deletes the replaced Configuration and with it the
 * references it held. Machine stanzas are kept as keyword values, while the machine objects live
 * in the machine table and outlast a reading.
 */
#include "config/CvConfig.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/CvAdapterStanza.h"
#include "config/CvClass.h"
#include "config/CvClassUser.h"
#include "config/CvCluster.h"
#include "config/CvGroup.h"
#include "config/CvMCluster.h"
#include "config/CvMachine.h"
#include "config/CvMachineGroup.h"
#include "config/CvRegion.h"
#include "config/CvUser.h"
#include "config/Expression.h"
#include "sdo/StringElement.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

CvCluster* CvConfig::this_cluster = nullptr;
// Starts at 0 and goes up by one in each install, so a failed reading leaves it alone and the
// objects in force stay current.
int CvConfig::global_config_count = 0;
int CvConfig::categories = 0;

namespace {

constexpr char DEFAULT_NAME[] = "default";
constexpr char LABEL[] = "CvConfig";

// One kind of stanza of the files.
struct StanzaKind {
    const char* word;
    CV_Type type;
    // A function rather than a table reference, so the table is fetched when a stanza is built and
    // not while static data are being initialised.
    const KeywordTable& (*table)();
    CvConfig* (*make)();
};

// Gives each class the same plain function signature, so it fits the `make` field. The object
// comes back without a reference taken here; the caller takes the first one.
template <class T>
CvConfig* make_stanza() {
    return new T;
}

// The word and type of each top-level stanza that becomes an object. Builder builds them in this
// order, and "machine" is absent because build_machines handles it. A new kind needs a row here,
// or build reports its word as unknown.
const StanzaKind kinds[] = {
    {"class", CV_ClassType, CvClass::keyword_table, make_stanza<CvClass>},
    {"user", CV_UserType, CvUser::keyword_table, make_stanza<CvUser>},
    {"group", CV_GroupType, CvGroup::keyword_table, make_stanza<CvGroup>},
    {"cluster", CV_ClusterType, CvCluster::mcluster_keyword_table, make_stanza<CvCluster>},
    {"adapter", CV_AdapterType, CvAdapterStanza::keyword_table, make_stanza<CvAdapterStanza>},
    {"machine_group", CV_MachineGroupType, CvMachineGroup::keyword_table, make_stanza<CvMachineGroup>},
    {"region", CV_RegionType, CvRegion::keyword_table, make_stanza<CvRegion>},
};
// Kept out of `kinds` because the same word means a user stanza at top level and a per-class user
// inside a class; in the array it would make build_kind run over the top-level user stanzas a
// second time.
const StanzaKind class_user_kind{"user", CV_ClassUserType, CvClassUser::keyword_table, make_stanza<CvClassUser>};

// The type number goes in front so that stanzas of different types may share a name: with a type
// numbered 3, "batch" is stored as "3:batch". Names keep their case, unlike machine names.
std::string stanza_key(CV_Type type, const char* name) { return std::to_string(type) + ":" + name; }

// Host names compare without regard to case, so "Node01" and "node01" give one key. Store and look
// up in `machines` through this function only.
std::string machine_key(const string& name) {
    string lower(name);
    lower.to_lower();
    return lower.data();
}

// The stanzas of one configuration reading.
struct Configuration {
    // Holds one reference on each object, taken in Builder::add and given back by the destructor.
    std::unordered_map<std::string, CvConfig*> stanzas;
    std::unordered_map<std::string, KeywordValues> machines;
    std::vector<string> machine_names;
    KeywordValues default_machine;
    // The cluster built from the global keywords. It is not among `stanzas`, which hold the
    // cluster stanzas of a multicluster, so it is released separately.
    CvCluster* cluster = nullptr;

    ~Configuration() {
        for (auto& [key, stanza] : stanzas) stanza->rel_ref(LABEL);
        if (cluster) cluster->rel_ref(LABEL);
    }
};

// Guards `current` and the swap of this_cluster: p() to replace them, pr() to look, v() to let go.
Semaphore registry_lock(1, 0, Semaphore::SEM_DEFAULT);
Configuration* current = nullptr;

std::mutex names_lock;
// Names are only ever added, so the ones registered under an earlier configuration still count
// after an install.
std::set<std::pair<int, std::string>> registered_names;

// Answers the first match. Callers tell the default stanza from the others by this address, so a
// second "default" stanza is not skipped by them but runs into their duplicate check.
const ConfigStanza* find_default(const std::vector<ConfigStanza>& stanzas, const char* word) {
    for (const ConfigStanza& s : stanzas)
        if (s.type == word && s.name == DEFAULT_NAME) return &s;
    return nullptr;
}

// Builds one configuration from the text form, collecting errors.
class Builder {
public:
    Builder(Configuration& into, ConfigErrors& errors) : into(into), errors(errors) {}

    // The order matters: the cluster comes first because the class rules are stored in it, and
    // link_clusters comes after the kinds because it looks up the finished cluster stanzas. Errors
    // do not stop the build, so one reading can report many of them.
    void build(const RawConfig& raw) {
        build_cluster(raw.globals);
        for (const ConfigStanza& s : raw.stanzas)
            if (s.type != "machine" && !kind_of(s.type.data()))
                errors.add(s.file, s.line, "unknown stanza type \"%s\"", s.type.data());
        for (const StanzaKind& kind : kinds) build_kind(kind, raw.stanzas);
        build_machines(raw.stanzas);
        link_clusters(raw);
    }

private:
    static const StanzaKind* kind_of(const char* word) {
        for (const StanzaKind& k : kinds)
            if (stricmp(k.word, word) == 0) return &k;
        return nullptr;
    }

    // The multicluster: the cluster stanzas, the one marked LOCAL naming
    // this cluster; and the cluster's resources.
    void link_clusters(const RawConfig& raw) {
        Vector<string> names;
        string local;
        for (const ConfigStanza& s : raw.stanzas) {
            if (s.type != "cluster" || s.name == DEFAULT_NAME) continue;
            names.insert(s.name);
            // build_kind has already entered every named cluster stanza under this key, so the
            // lookup finds the object; the cast relies on the key's type part.
            auto* stanza = static_cast<CvCluster*>(into.stanzas[stanza_key(CV_ClusterType, s.name.data())]);
            if (!stanza || !stanza->get_local()) continue;
            // The first LOCAL cluster keeps the role and each further one is an error. With A and
            // B both marked, B's stanza is reported and names A.
            if (!local.empty())
                errors.add(s.file, s.line, "cluster \"%s\" is LOCAL as well as \"%s\"", s.name.data(),
                           local.data());
            else
                local = s.name;
        }
        into.cluster->set_multicluster(names.size() > 0);
        into.cluster->set_mcluster_names(names, local);
        // Answers the words that could not be read as name(total). The error quotes the first of
        // them and is placed at each FLOATING_RESOURCES entry of the globals.
        Vector<string> bad = into.cluster->build_resources();
        for (const ConfigEntry& e : raw.globals)
            if (bad.size() && stricmp(e.keyword.data(), "FLOATING_RESOURCES") == 0)
                errors.add(e.file, e.line, "bad value \"%s\" for FLOATING_RESOURCES: expected name(total)",
                           bad[0].data());
    }

    void build_cluster(const std::vector<ConfigEntry>& globals) {
        CvCluster* cluster = new CvCluster;
        // This reference belongs to the Configuration, whose destructor gives it back.
        cluster->get_ref(LABEL);
        cluster->init("local");
        KeywordValues v;
        v.init_defaults(CvCluster::keyword_table());
        apply_keywords(CvCluster::keyword_table(), v, globals, errors);
        cluster->set_keywords(v);
        cluster->set_qz_active(cluster->qzSupported());
        // The two priority keywords need a parsed expression besides the text that apply_keywords
        // stored, so the entries are walked once more. Without an entry, neither setter is called.
        for (const ConfigEntry& e : globals) {
            if (stricmp(e.keyword.data(), "MACHPRIO") == 0) cluster->machprio(parse_expression(e));
            if (stricmp(e.keyword.data(), "SYSPRIO") == 0) cluster->sysprio(parse_expression(e));
        }
        into.cluster = cluster;
    }

    EXPR* parse_expression(const ConfigEntry& e) {
        // The scanner is given a whole assignment, so the keyword is put back in front: the value
        // "0 - LoadAvg" of MACHPRIO is scanned as "MACHPRIO = 0 - LoadAvg". A null result has
        // added an error, which keeps the new configuration from being installed.
        string statement;
        statement.sprintf("%s = %s", e.keyword.data(), e.value.data());
        EXPR* expr = scan(statement.data());
        if (!expr) errors.add(e.file, e.line, "bad expression for %s: %s", e.keyword.data(), scan_error());
        return expr;
    }

    // The values of the kind's default stanza: the table defaults with the
    // entries of the "default" stanza, when the files give one.
    KeywordValues defaults_of(const StanzaKind& kind, const ConfigStanza* default_stanza) {
        KeywordValues v;
        v.init_defaults(kind.table());
        if (default_stanza) apply_keywords(kind.table(), v, default_stanza->entries, errors);
        return v;
    }

    void build_kind(const StanzaKind& kind, const std::vector<ConfigStanza>& stanzas) {
        const ConfigStanza* default_stanza = find_default(stanzas, kind.word);
        // Worked out once for the kind, so a bad entry in the "default" stanza is reported once
        // and not again for each stanza that inherits it.
        const KeywordValues defaults = defaults_of(kind, default_stanza);
        // The default object exists even when the files give no "default" stanza; it then carries
        // the plain table defaults and a null stanza pointer.
        CvConfig* default_object = add(kind, string(DEFAULT_NAME), defaults, default_stanza);
        if (kind.type == CV_ClassType) {
            // Has to happen before the loop, since every other class copies from or shares the
            // user sub-stanzas of the default class.
            build_class_users(default_object, default_stanza, nullptr);
            build_class_rules(default_object, default_stanza);
        }
        for (const ConfigStanza& s : stanzas) {
            if (s.type != kind.word || &s == default_stanza) continue;
            // Also guards add, which would overwrite the pointer of an earlier object of the same
            // name without releasing it. The first stanza stays.
            if (into.stanzas.count(stanza_key(kind.type, s.name.data()))) {
                errors.add(s.file, s.line, "%s stanza \"%s\" is given twice", kind.word, s.name.data());
                continue;
            }
            // Values come in three layers: table defaults, then the "default" stanza, then the
            // stanza's own entries. If the table says 5, the default stanza 10 and the stanza
            // nothing, the result is 10.
            KeywordValues v = defaults;
            apply_keywords(kind.table(), v, s.entries, errors);
            CvConfig* object = add(kind, s.name, v, &s);
            if (kind.type == CV_ClassType) {
                build_class_users(object, &s, default_object);
                build_class_rules(object, &s);
            }
        }
    }

    // The class's preempt-class and start-class rules, parsed into the
    // cluster. A bad value is reported where the stanza gives it; the class
    // then goes without that rule (an inherited bad value was reported at
    // the "default" stanza already).
    void build_class_rules(CvConfig* klass, const ConfigStanza* s) {
        const auto& cls = *static_cast<CvClass*>(klass);
        std::vector<PreemptClassEntry> preempt;
        StartClassRule start;
        string why;
        // Reads the value from the finished object and not from the stanza's entries, so an
        // inherited rule is parsed for this class too.
        if (!parse_preempt_class(cls.get_preempt_class(), preempt, why)) report_rule(s, "PREEMPT_CLASS", why);
        if (!parse_start_class(cls.get_start_class(), start.constraints, why)) report_rule(s, "START_CLASS", why);
        const Vector<string>& except = cls.get_start_class_except();
        for (int i = 0; i < except.size(); ++i) start.exceptions.push_back(except[i]);
        into.cluster->set_class_rules(klass->name.data(), std::move(preempt), std::move(start));
    }

    void report_rule(const ConfigStanza* s, const char* keyword, const string& why) {
        // Null for a default class the files do not write out; there is then no place to point at.
        if (!s) return;
        // A stanza that merely inherits the bad value has no such entry, so the loop adds nothing
        // for it.
        for (const ConfigEntry& e : s->entries)
            if (stricmp(e.keyword.data(), keyword) == 0)
                errors.add(e.file, e.line, "bad value \"%s\" for %s: %s", e.value.data(), keyword, why.data());
    }

    // Creates the object, takes the Configuration's reference and enters it in `stanzas`. The name
    // must not be entered yet for this kind.
    CvConfig* add(const StanzaKind& kind, const string& name, const KeywordValues& v, const ConfigStanza* s) {
        CvConfig* object = kind.make();
        object->get_ref(LABEL);
        object->init(name);
        object->set_keywords(v);
        into.stanzas[stanza_key(kind.type, name.data())] = object;
        // Classes are left out because build_class_users checks their sub-stanzas itself. For the
        // other kinds each sub-stanza is an error.
        if (s && kind.type != CV_ClassType)
            for (const ConfigStanza& sub : s->substanzas)
                errors.add(sub.file, sub.line, "a %s stanza holds no %s stanzas", kind.word, sub.type.data());
        return object;
    }

    // The user sub-stanzas of a class: its own, then those of the default
    // class it does not give itself, and always a "default" one.
    void build_class_users(CvConfig* klass, const ConfigStanza* s, CvConfig* default_class) {
        static const std::vector<ConfigStanza> none;
        const std::vector<ConfigStanza>& subs = s ? s->substanzas : none;
        KeywordValues defaults;
        // Comes with a reference, which is given back as soon as the values have been copied. The
        // default class itself passes null and starts from the keyword table.
        CvConfig* inherited_default = default_class ? default_class->find_substanza(DEFAULT_NAME, CV_ClassUserType)
                                                    : nullptr;
        if (inherited_default) {
            defaults = inherited_default->keywords();
            inherited_default->rel_ref(LABEL);
        } else {
            defaults.init_defaults(class_user_kind.table());
        }
        const ConfigStanza* own_default = find_default(subs, "user");
        if (own_default) apply_keywords(class_user_kind.table(), defaults, own_default->entries, errors);
        // Added before the loop, so that a second "default" user in the same class is found as a
        // duplicate below.
        add_sub(klass, string(DEFAULT_NAME), defaults);
        for (const ConfigStanza& sub : subs) {
            if (sub.type != "user") {
                errors.add(sub.file, sub.line, "a class stanza holds no %s stanzas", sub.type.data());
                continue;
            }
            if (&sub == own_default) continue;
            if (CvConfig* earlier = klass->find_substanza(sub.name, CV_ClassUserType)) {
                earlier->rel_ref(LABEL);
                errors.add(sub.file, sub.line, "user stanza \"%s\" is given twice in class %s", sub.name.data(),
                           klass->name.data());
                continue;
            }
            if (!sub.substanzas.empty())
                errors.add(sub.substanzas[0].file, sub.substanzas[0].line, "stanzas nest only one level deep");
            KeywordValues v = defaults;
            apply_keywords(class_user_kind.table(), v, sub.entries, errors);
            add_sub(klass, sub.name, v);
        }
        // Last, so that the class's own users are already there and win over those of the same
        // name in the default class.
        if (default_class) inherit_class_users(klass, default_class);
    }

    // No get_ref here: add_substanza takes the reference that keeps the new object, and
    // clearSubstanzas gives it back.
    static void add_sub(CvConfig* klass, const string& name, const KeywordValues& v) {
        CvConfig* sub = class_user_kind.make();
        sub->init(name);
        sub->set_keywords(v);
        klass->add_substanza(sub);
    }

    static void inherit_class_users(CvConfig* klass, CvConfig* default_class) {
        // next_substanza gives no reference, and none is needed: the default class is not changed
        // during the walk and holds its sub-stanzas.
        for (CvConfig* sub = nullptr; (sub = default_class->next_substanza(sub));) {
            CvConfig* own = klass->find_substanza(sub->name, CV_ClassUserType);
            if (own)
                own->rel_ref(LABEL);
            else
                klass->add_substanza(sub);
        }
    }

    // Collects settings only. The machine table is first touched in install, so a reading that
    // fails leaves the machines as they were.
    void build_machines(const std::vector<ConfigStanza>& stanzas) {
        const ConfigStanza* default_stanza = find_default(stanzas, "machine");
        into.default_machine.init_defaults(CvMachine::keyword_table());
        if (default_stanza) {
            apply_keywords(CvMachine::keyword_table(), into.default_machine, default_stanza->entries, errors);
            check_machine_resources(*default_stanza);
        }
        for (const ConfigStanza& s : stanzas) {
            if (s.type != "machine" || &s == default_stanza) continue;
            for (const ConfigStanza& sub : s.substanzas)
                errors.add(sub.file, sub.line, "a machine stanza holds no %s stanzas", sub.type.data());
            // The name is resolved before the duplicate check, so two stanzas that resolve to the
            // same host clash even when they are written differently.
            const string name = resolve_host_token(s.name);
            const std::string key = machine_key(name);
            if (into.machines.count(key)) {
                errors.add(s.file, s.line, "machine stanza \"%s\" is given twice", name.data());
                continue;
            }
            KeywordValues v = into.default_machine;
            apply_keywords(CvMachine::keyword_table(), v, s.entries, errors);
            check_machine_resources(s);
            into.machines.emplace(key, v);
            // Keeps the case and the order of the files, which the lower-case keys of the hash map
            // do not.
            into.machine_names.push_back(name);
        }
    }

    // RESOURCES words are name(total), or name(ALL) for ConsumableCpus.
    void check_machine_resources(const ConfigStanza& s) {
        for (const ConfigEntry& e : s.entries) {
            if (stricmp(e.keyword.data(), "RESOURCES") != 0) continue;
            KeywordValues v;
            v.init_defaults(CvMachine::keyword_table());
            // The same entry has already been applied to the real values, and its errors were
            // recorded then; this second pass only serves to split the value, so its errors are
            // dropped to avoid reporting them twice.
            ConfigErrors ignored;
            apply_keywords(CvMachine::keyword_table(), v, {e}, ignored);
            const Vector<string>& words = v.list(CvMachine::K_RESOURCES);
            for (int i = 0; i < words.size(); i++) {
                // ConsumableCpus(ALL) passes both tests. A word such as widgets(ALL) parses but
                // fails the second test, and one that does not parse at all gets the first
                // message.
                CvResourceList::Word w;
                if (!CvResourceList::parseWord(words[i], true, w))
                    errors.add(e.file, e.line, "bad value \"%s\" for RESOURCES: expected name(total)", words[i].data());
                else if (w.all && stricmp(w.name.data(), "ConsumableCpus") != 0)
                    errors.add(e.file, e.line, "bad value \"%s\" for RESOURCES: only ConsumableCpus takes ALL",
                               words[i].data());
            }
        }
    }

    Configuration& into;
    ConfigErrors& errors;
};

// Enters or updates the multicluster record of a cluster stanza.
void enter_mcluster(CvCluster& stanza) {
    StringElement key(stanza.name);
    // The record may exist from an earlier configuration and is then updated in place, so code
    // that holds it sees the new settings.
    CvMCluster* record = CvMCluster::locate(key);
    if (!record) {
        record = new CvMCluster(stanza.name);
        record->get_ref(LABEL);
        CvMCluster::enterCluster(record);
    }
    // A flag is cleared as well as set, since a record that is used again may still carry it from
    // the previous reading.
    for (auto [flag, on] : {std::pair{CvMCluster::MAIN_SCALE_ACROSS_CLUSTER, stanza.get_main_scale_across_cluster()},
                            std::pair{CvMCluster::ALLOW_SCALE_ACROSS_JOBS, stanza.get_allow_scale_across_jobs()}}) {
        if (on)
            record->setFlag(flag);
        else
            record->clearFlag(flag);
    }
    const Vector<string>& managers = stanza.get_mcluster_central_manager_list();
    std::vector<string> hosts;
    for (int i = 0; i < managers.size(); i++) hosts.push_back(managers[i]);
    record->setCentralManagers(hosts);
    // Reached by both paths, for a located record as for a new one.
    record->rel_ref(LABEL);
}

// Makes `next` the process's configuration.
void install(Configuration* next) {
    registry_lock.p();
    // Raised before the refresh calls, which copy the count into each object. In the other order
    // the new stanzas would carry the old number and not be current.
    CvConfig::set_config_count(CvConfig::global_config_count + 1);
    Configuration* old = current;
    current = next;
    CvConfig::this_cluster = next->cluster;
    next->cluster->refresh(nullptr);
    for (auto& [key, stanza] : next->stanzas) stanza->refresh(nullptr);
    registry_lock.v();
    // Machines read the configuration while they initialise.
    for (const string& name : next->machine_names) {
        Machine* m = Machine::get_machine(name.data());
        m->init(name);
        m->rel_ref(LABEL);
    }
    // Runs after the machine loop, so the machines named by stanzas are in the table when the
    // groups resolve their members. The walk needs the stanzas of `next` to stay installed.
    for (auto& [key, stanza] : next->stanzas) {
        if (auto* group = dynamic_cast<CvMachineGroup*>(stanza)) group->resolve_members();
        if (stanza->sub_type() == CV_ClusterType && stanza->name != DEFAULT_NAME)
            enter_mcluster(*static_cast<CvCluster*>(stanza));
    }
    // After the swap, so no new lookup can reach it. Stanzas that someone still holds live on
    // until that reference is released.
    delete old;
}

int read_raw(RawConfig& raw, ConfigErrors& errors) {
    // The caller's list may already hold errors, so only an increase counts as failure: with 2
    // before and 2 after, the configuration is installed.
    const int before = errors.count();
    auto* next = new Configuration;
    Builder(*next, errors).build(raw);
    if (errors.count() > before) {
        // Gives back the references on all that was built; `current` and the generation count have
        // not been touched.
        delete next;
        return 0;
    }
    install(next);
    return 1;
}

}  // namespace

// The generation starts at -1 while the count starts at 0, so an object is not current until
// refresh has been called on it.
CvConfig::CvConfig() : config_generation(-1), config_count_lock(1, 0, Semaphore::SEM_DEFAULT) {}

// Within a destructor the virtual call runs this class's version. Sub-stanzas shared with another
// class survive through that class's reference.
CvConfig::~CvConfig() { clearSubstanzas(); }

// Takes over the element: it is deallocated whether or not do_insert stored a value, so the caller
// must not use it afterwards. A null element is passed on and then left alone.
int CvConfig::insert(CV_Specification id, Element* element) {
    const int stored = do_insert(id, element);
    if (element) element->deallocate();
    return stored;
}

void CvConfig::clearSubstanzas() {
    for (CvConfig* sub : substanzas) sub->rel_ref(LABEL);
    substanzas.clear();
}

int CvConfig::isCurrent() {
    LOCK_TRACE(lockNamedRead, &config_count_lock, "config_count_lock");
    const int current_generation = config_generation == global_config_count;
    LOCK_TRACE(unlockNamed, &config_count_lock, "config_count_lock");
    return current_generation;
}

// The argument is not used; the object only adopts the present count and keeps its values.
int CvConfig::refresh(CvConfig*) {
    LOCK_TRACE(lockNamedWrite, &config_count_lock, "config_count_lock");
    config_generation = global_config_count;
    LOCK_TRACE(unlockNamed, &config_count_lock, "config_count_lock");
    return 1;
}

int CvConfig::generation() {
    LOCK_TRACE(lockNamedRead, &config_count_lock, "config_count_lock");
    const int g = config_generation;
    LOCK_TRACE(unlockNamed, &config_count_lock, "config_count_lock");
    return g;
}

int CvConfig::default_is_initialized() { return configuration_loaded(); }

CvConfig* CvConfig::find_substanza(const string& name, CV_Type type) {
    for (CvConfig* sub : substanzas) {
        if (sub->sub_type() == type && sub->name == name) {
            sub->get_ref(LABEL);
            return sub;
        }
    }
    return nullptr;
}

CvConfig* CvConfig::next_substanza(CvConfig* after) {
    size_t i = 0;
    // The index moves past each element it compares, so it ends one behind the match. With a, b, c
    // and `after` = b it stops at 2 and answers c. For the last element, or one that is not in the
    // list, it reaches the size and the answer is null.
    if (after)
        while (i < substanzas.size() && substanzas[i++] != after) {
        }
    return i < substanzas.size() ? substanzas[i] : nullptr;
}

void CvConfig::add_substanza(CvConfig* sub) {
    sub->get_ref(LABEL);
    substanzas.push_back(sub);
}

namespace {

// The CPU or core manager of the machine `name`, with a reference; the
// machine's lock (read) guards its manager while the reference is taken.
// The reference the machine table gave on the machine goes back.
CvConfig* find_machine_manager(const string& name, CV_Type type) {
    Machine* found = Machine::find_machine(name.data());
    // Gives null both for an unknown name and for a machine object of another class; in the second
    // case the reference from the table must still be given back.
    auto* m = dynamic_cast<CvMachine*>(found);
    if (!m) {
        if (found) found->rel_ref(LABEL);
        return nullptr;
    }
    lockMachineRead(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
    CvConfig* manager = nullptr;
    if (type == CV_CpuManagerType)
        manager = m->getCpuManager();
    else
        manager = m->getPCoreManager();
    if (manager) manager->get_ref(LABEL);
    unlockMachine(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
    // The manager has its own reference by now, so it stays valid after the machine's is released.
    m->rel_ref(LABEL);
    return manager;
}

}  // namespace

CvConfig* CvConfig::find_stanza(const string& name, CV_Type type) {
    if (type == CV_MachineType) return Machine::find_machine(name.data());
    if (type == CV_CpuManagerType || type == CV_PCoreManagerType) return find_machine_manager(name, type);
    registry_lock.pr();
    CvConfig* found = nullptr;
    if (current) {
        auto it = current->stanzas.find(stanza_key(type, name.data()));
        if (it != current->stanzas.end()) {
            found = it->second;
            // Must happen while the lock is held: once it is released, an install may delete the
            // Configuration and drop the last other reference.
            found->get_ref(LABEL);
        }
    }
    registry_lock.v();
    return found;
}

std::vector<CvConfig*> CvConfig::machine_groups() {
    std::vector<CvConfig*> groups;
    registry_lock.pr();
    if (current)
        for (auto& [key, stanza] : current->stanzas) {
            if (stanza->sub_type() != CV_MachineGroupType || stanza->name == DEFAULT_NAME) continue;
            stanza->get_ref(LABEL);
            groups.push_back(stanza);
        }
    registry_lock.v();
    // The hash map has no useful order. Sorting needs no lock, since each collected stanza is held
    // by a reference.
    std::sort(groups.begin(), groups.end(),
              [](CvConfig* a, CvConfig* b) { return strcmp(a->name.data(), b->name.data()) < 0; });
    return groups;
}

std::vector<CvConfig*> CvConfig::stanzas_of(CV_Type type) {
    std::vector<CvConfig*> found;
    registry_lock.pr();
    if (current)
        for (auto& [key, stanza] : current->stanzas) {
            if (stanza->sub_type() != type) continue;
            stanza->get_ref(LABEL);
            found.push_back(stanza);
        }
    registry_lock.v();
    std::sort(found.begin(), found.end(),
              [](CvConfig* a, CvConfig* b) { return strcmp(a->name.data(), b->name.data()) < 0; });
    return found;
}

CvConfig* CvConfig::find_machine_group_of(const CvMachine& machine) {
    // The groups are asked outside the registry lock: a group's lock is
    // taken before the machine table's, and that before the registry's.
    std::vector<CvMachineGroup*> groups;
    registry_lock.pr();
    if (current)
        for (auto& [key, stanza] : current->stanzas) {
            auto* group = dynamic_cast<CvMachineGroup*>(stanza);
            if (!group || group->name == DEFAULT_NAME) continue;
            group->get_ref(LABEL);
            groups.push_back(group);
        }
    registry_lock.v();
    CvConfig* found = nullptr;
    for (CvMachineGroup* group : groups) {
        // Keeps the reference of the first group that holds the machine as the caller's. The loop
        // does not stop there, because the remaining groups must still be released.
        if (!found && group->holds(&machine))
            found = group;
        else
            group->rel_ref(LABEL);
    }
    return found;
}

bool CvConfig::machine_keywords(const string& name, KeywordValues& out) {
    registry_lock.pr();
    bool named = false;
    // Before any configuration is in force, the machine gets the plain keyword defaults and the
    // answer is false.
    if (!current) {
        out.init_defaults(CvMachine::keyword_table());
    } else {
        auto it = current->machines.find(machine_key(name));
        named = it != current->machines.end();
        // Copied under the lock, so the caller's values do not depend on how long the
        // configuration lives. An unnamed machine gets the default stanza's values and the answer
        // false.
        out = named ? it->second : current->default_machine;
    }
    registry_lock.v();
    return named;
}

std::vector<string> CvConfig::machine_names() {
    registry_lock.pr();
    std::vector<string> names = current ? current->machine_names : std::vector<string>();
    registry_lock.v();
    return names;
}

bool CvConfig::configuration_loaded() {
    registry_lock.pr();
    const bool loaded = current != nullptr;
    registry_lock.v();
    return loaded;
}

void CvConfig::clear_configuration() {
    registry_lock.p();
    Configuration* old = current;
    current = nullptr;
    this_cluster = nullptr;
    registry_lock.v();
    // Deleted after the lock is released, so the destructors of the stanzas do not run under it.
    delete old;
}

void CvConfig::print_CM_btree_info() {
    if (!dprintf_flag_is_set(D_CM)) return;
    // The counts are gathered under the lock and printed after it, so logging does not hold up a
    // reconfiguration.
    std::map<int, int> per_type;
    registry_lock.p();
    if (current)
        for (const auto& [key, stanza] : current->stanzas) ++per_type[stanza->sub_type()];
    registry_lock.v();
    for (const auto& [type, count] : per_type)
        dprintfx(D_CM, "CM configuration: %d %s stanzas\n", count, type_to_string(type));
    LOCK_TRACE(lockNamedRead, &Machine::MachineSync, "MachineSync");
    const int machines = Machine::machineNamePath.count();
    LOCK_TRACE(unlockNamed, &Machine::MachineSync, "MachineSync");
    dprintfx(D_CM, "CM configuration: %d machines in the machine table\n", machines);
}

int CvConfig::read_config(const char* path, ConfigErrors& errors) {
    RawConfig raw;
    if (read_config_file(path, raw, errors)) return 0;
    return read_raw(raw, errors);
}

int CvConfig::read_config(const RawConfig& raw, ConfigErrors& errors) {
    // read_raw takes a reference it may change, so the caller's constant input is copied first.
    RawConfig copy = raw;
    return read_raw(copy, errors);
}

int CvConfig::read_config_text(const char* text, const char* name, ConfigErrors& errors) {
    RawConfig raw;
    // The leading :: picks the free reader function; without it the name would mean this member
    // function.
    if (::read_config_text(text, name, raw, errors)) return 0;
    return read_raw(raw, errors);
}

string CvConfig::config_file_path() {
    const char* env = std::getenv("CORV_CONFIG");
    const bool set_user_id = getuid() != geteuid();
    // An empty variable counts as unset. With real uid 1000 and effective uid 0 the variable is
    // ignored and the master file decides; with real uid 0 it is used whatever the effective uid
    // is.
    if (env && *env && (!set_user_id || getuid() == 0)) return string(env);
    char* named = get_config_value(get_corv_cfg(), "CorvConfig");
    string path(named ? named : "");
    std::free(named);
    return path;
}

void CvConfig::add_stringlist(Element* list, CV_Type type) {
    if (!list) return;
    string text;
    list->to_string(text);
    // Taken after the list has been turned into text, so only the insertion is guarded. A name
    // that is already registered for the type is left as it is.
    std::lock_guard<std::mutex> hold(names_lock);
    for (const string& w : split_config_list(text)) registered_names.emplace(type, w.data());
}

// Needs no lock, as it changes only the caller's vector; it appends and keeps duplicates.
void CvConfig::insert_stringlist(Element* list, Vector<string>& into) {
    if (!list) return;
    string text;
    list->to_string(text);
    for (const string& w : split_config_list(text)) into.insert(w);
}

bool CvConfig::is_registered_name(const string& name, CV_Type type) {
    std::lock_guard<std::mutex> hold(names_lock);
    return registered_names.count({type, name.data()}) > 0;
}

void CvConfig::set_config_count(int count) { global_config_count = count; }

const char* get_corv_cfg() { return "/etc/Corv.cfg"; }

char* get_config_value(const char* file, const char* keyword) {
    FILE* f = std::fopen(file, "r");
    if (!f) return nullptr;
    char line[4096];
    char* found = nullptr;
    // The first line with the keyword wins, and later ones are not read.
    while (!found && std::fgets(line, sizeof line, f)) {
        string text(line);
        const int hash = text.index('#');
        // A "#" starts a comment anywhere in the line, so a value cannot contain one.
        if (hash >= 0) text = text.substr(0, hash);
        // Splits at the first "=", so "Key = a=b" gives the value "a=b". Lines without one, blank
        // lines included, are passed over.
        const int eq = text.index('=');
        if (eq < 0) continue;
        string key = text.substr(0, eq);
        string value = text.substr(eq + 1, text.length());
        // Keywords match without regard to case. A key with nothing after the "=" gives an empty
        // string, not null, so callers can tell it from a missing key.
        if (stricmp(key.strip().data(), keyword) == 0) found = strdupx(value.strip().data());
    }
    std::fclose(f);
    return found;
}
