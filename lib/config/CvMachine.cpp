/*
 * Holds what is known of one machine, from its configuration stanza and from elements inserted by
 * id, and gives it out again as elements. The setters compare before they store and mark a change
 * bit when a value differs, though some fields are written directly and leave no mark. The name,
 * keyword values and fields are set in that order by init, which reInit repeats. For transfer,
 * encode routes the ids of stream_fields in order, while copy_stream_form passes the same ids
 * through fetch and do_insert. The queue methods hand transactions to the machine's queues.
 */
#include "config/CvMachine.h"

#include <cmath>

#include "config/MachineQueue.h"
#include "config/MachineRenames.h"
#include "sdo/CvStream.h"
#include "util/Printer.h"

namespace {

// The rows come out in the order of CV_MACHINE_KEYWORDS, and the table below takes K_COUNT as
// their number, so the list and the enum must agree.
const KeywordSpec specs[] = {
#define X(name, kind, def, choices) {#name, kind, def, choices},
    CV_MACHINE_KEYWORDS(X)
#undef X
};
const KeywordTable table{"a machine stanza", specs, CvMachine::K_COUNT};

// The fields of the stream form, in the order they are written.
const CV_Specification stream_fields[] = {
    CV_VarMachineName,         CV_VarArchitecture,       CV_VarOpSys,
    CV_VarCustomMetric,        CV_VarDisk,               CV_VarFeatureList,
    CV_VarKeyboardIdle,        CV_VarLoadAverage,        CV_VarMachineTmp,
    CV_VarMasterNodeExclusive, CV_VarStartdConfigTime,   CV_VarStartdRunning,
    CV_VarStartdEnteredCurrentState, CV_VarStartdState,  CV_VarPagesPagedIn,
    CV_VarPagesPagedOut,       CV_VarPagesFreed,         CV_VarPagesScanned,
    CV_VarFreeRealMemory,      CV_VarMachineLevelDelay,  CV_VarLargePageFree,
    CV_VarStartdMicroSecTime,  CV_VarSuperNode,          CV_VarSuperSegment,
    CV_VarShuffleExchangeSegment, CV_VarSector,          CV_VarStepList,
    CV_VarHeartbeatStatus,     CV_VarMachineRealMemory,  CV_VarMachineCpus,
    CV_VarAdapterList,         CV_VarMachineProcessors,  CV_VarSmtState,
    CV_VarRSetSupportType,     CV_VarConsumableCpusEnabled, CV_VarLargePageSize,
    CV_VarLargePageCount,      CV_VarTotalRealMemory,    CV_VarMachineLevel,
    CV_VarResourceEnforcement, CV_VarRunPolicy,
    CV_VarMachineSwapSpace,
    CV_VarMachineScheddState,  CV_VarMachineScheddQueued, CV_VarMachineScheddScheduled,
    CV_VarMachineTasksRunning,
};

// Expression names of the machine attributes.
struct AttributeName {
    // Compared without regard to case by fetch(const char*).
    const char* name;
    CV_Specification id;
};
// Only some attributes have an expression name; the adapter list and the step list, for example,
// can be fetched by id but not by name.
const AttributeName attribute_names[] = {
    {"Machine", CV_VarMachineName},
    {"Arch", CV_VarArchitecture},
    {"OpSys", CV_VarOpSys},
    {"CustomMetric", CV_VarCustomMetric},
    {"Disk", CV_VarDisk},
    {"Feature", CV_VarFeatureList},
    {"KeyboardIdle", CV_VarKeyboardIdle},
    {"LoadAvg", CV_VarLoadAverage},
    {"TmpSpace", CV_VarMachineTmp},
    {"MasterNodeExclusive", CV_VarMasterNodeExclusive},
    {"StartdConfigTime", CV_VarStartdConfigTime},
    {"StartdRunning", CV_VarStartdRunning},
    {"EnteredCurrentState", CV_VarStartdEnteredCurrentState},
    {"State", CV_VarStartdState},
    {"PagesPagedIn", CV_VarPagesPagedIn},
    {"PagesPagedOut", CV_VarPagesPagedOut},
    {"PagesFreed", CV_VarPagesFreed},
    {"PagesScanned", CV_VarPagesScanned},
    {"FreeRealMemory", CV_VarFreeRealMemory},
    {"LevelDelay", CV_VarMachineLevelDelay},
    {"LargePageFree", CV_VarLargePageFree},
    {"SuperNode", CV_VarSuperNode},
    {"SuperSegment", CV_VarSuperSegment},
    {"ShuffleExchangeSegment", CV_VarShuffleExchangeSegment},
    {"Sector", CV_VarSector},
    {"Memory", CV_VarMachineRealMemory},
    {"Cpus", CV_VarMachineCpus},
};

// Puts one blank between words and none at the ends, so "a" and "b" give "a b"; an empty list
// gives an empty text.
string joined(const Vector<string>& words) {
    string text;
    for (int i = 0; i < words.size(); ++i) {
        if (i) text += ' ';
        text += words[i];
    }
    return text;
}

// The names a list element holds: the words of its text.
void append_words(Element* list, Vector<string>& into) {
    // A null list adds nothing, which is why set_step_list with null leaves the step list empty.
    if (!list) return;
    string text;
    list->to_string(text);
    for (const string& w : split_config_list(text)) into.insert(w);
}

// The order counts: the same words in another order are a different list.
bool same_words(const Vector<string>& a, const Vector<string>& b) {
    if (a.size() != b.size()) return false;
    for (int i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// The element writes into a long, which need not be the same type as int64_t, so a local stands
// between them. When the conversion fails, out keeps its old value, and callers may therefore pass
// a field directly.
bool read_int64(Element* e, int64_t& out) {
    long v = 0;
    if (!e->to_int64(v)) return false;
    out = v;
    return true;
}

}  // namespace

// The keyword values start from the table's defaults, so they can be read before any stanza has
// been applied.
CvMachine::CvMachine() : change_bits(CV_VarMachineORIGIN, CV_VarMachineMAX) { values.init_defaults(table); }

const KeywordTable& CvMachine::keyword_table() { return table; }

// T is deduced from both the field and the value, so a setter's parameter must have exactly the
// type of its field or the call does not compile.
template <class T>
void CvMachine::store(T& field, const T& value, CV_Specification id) {
    // An equal value leaves the bit alone, so storing the same value again does not count as a
    // change.
    if (field == value) return;
    field = value;
    change_bits.mark(id);
}

void CvMachine::set_architecture(const string& v) { store(architecture, v, CV_VarArchitecture); }
void CvMachine::set_custom_metric(int v) { store(custom_metric, v, CV_VarCustomMetric); }
void CvMachine::set_disk(int64_t v) { store(disk, v, CV_VarDisk); }
void CvMachine::set_keyboard_idle(int v) { store(keyboard_idle, v, CV_VarKeyboardIdle); }
void CvMachine::set_load_average(double v) { store(load_average, v, CV_VarLoadAverage); }
void CvMachine::set_tmp(int64_t v) { store(tmp_space, v, CV_VarMachineTmp); }
void CvMachine::set_master_node_exclusive(int v) { store(master_node_exclusive, v, CV_VarMasterNodeExclusive); }
void CvMachine::set_opsys(const string& v) { store(opsys, v, CV_VarOpSys); }
void CvMachine::set_startd_configtime(int v) { store(startd_config_time, v, CV_VarStartdConfigTime); }
void CvMachine::set_startd_running(int v) { store(startd_running, v, CV_VarStartdRunning); }
void CvMachine::set_startd_enteredstate(int v) { store(startd_entered_state, v, CV_VarStartdEnteredCurrentState); }
void CvMachine::set_startd_state(const string& v) { store(startd_state, v, CV_VarStartdState); }
void CvMachine::set_pages_paged_in(int64_t v) { store(pages_paged_in, v, CV_VarPagesPagedIn); }
void CvMachine::set_pages_paged_out(int64_t v) { store(pages_paged_out, v, CV_VarPagesPagedOut); }
void CvMachine::set_pages_freed(int64_t v) { store(pages_freed, v, CV_VarPagesFreed); }
void CvMachine::set_pages_scanned(int64_t v) { store(pages_scanned, v, CV_VarPagesScanned); }
void CvMachine::set_free_real_memory(int64_t v) { store(free_real_memory, v, CV_VarFreeRealMemory); }
void CvMachine::set_hierarchical_level_delay(double v) {
    // The delay is raised to 0 before the comparison, so -2.5 given to a machine whose delay is
    // already 0 marks nothing.
    store(hierarchical_level_delay, v < 0.0 ? 0.0 : v, CV_VarMachineLevelDelay);
}
void CvMachine::set_large_page_free(int64_t v) { store(large_page_free, v, CV_VarLargePageFree); }
void CvMachine::set_startd_microsec_time(int v) { store(startd_microsec_time, v, CV_VarStartdMicroSecTime); }
void CvMachine::set_super_node(int v) { store(super_node, v, CV_VarSuperNode); }
void CvMachine::set_super_segment(int v) { store(super_segment, v, CV_VarSuperSegment); }
void CvMachine::set_shuffle_exchange_segment(int v) {
    store(shuffle_exchange_segment, v, CV_VarShuffleExchangeSegment);
}
void CvMachine::set_sector(int v) { store(sector, v, CV_VarSector); }
void CvMachine::set_energy_aware(int v) { store(energy_aware, v, CV_VarMachineEnergyAwareEnabled); }

void CvMachine::set_startd_runs_here(int v) {
    // The value lives among the keyword values and not in a field of its own, so the comparison of
    // store is repeated here. The change goes under CV_VarStartdRunning, the bit that
    // set_startd_running marks too.
    if (values.number(K_STARTD_RUNS_HERE) == v) return;
    values.set_number(K_STARTD_RUNS_HERE, v);
    change_bits.mark(CV_VarStartdRunning);
}

void CvMachine::set_schedd_runs_here(int v) {
    if (values.number(K_SCHEDD_RUNS_HERE) == v) return;
    values.set_number(K_SCHEDD_RUNS_HERE, v);
    change_bits.mark(CV_VarScheddRunning);
}

// Replaces the whole list; a null list empties it.
void CvMachine::set_feature_list(Element* list) {
    feature_list.clear();
    if (list) {
        CvConfig::add_stringlist(list, CV_FeatureType);
        CvConfig::insert_stringlist(list, feature_list);
    }
    // The bit is marked even when the new features equal the old ones. A caller that wants to
    // avoid this compares first, as apply_configuration does.
    change_bits.mark(CV_VarFeatureList);
}

bool CvMachine::set_adapter_list(const string& text) {
    // The old adapters are encoded before the decoding, since afterwards machine_resources no
    // longer gives the state to compare with.
    const string before = machine_resources.encodeAdapters();
    string why;
    if (!machine_resources.decodeAdapters(text, why)) {
        dprintfx(D_ALWAYS, "The adapter list of machine %s is refused: %s.\n", name.data(), why.data());
        return false;
    }
    // Both sides are compared in the form distinctAdapterRecords gives, not as the text received,
    // so a difference that this form does not show leaves the bit unmarked.
    if (!(MachineResources::distinctAdapterRecords(machine_resources.encodeAdapters()) ==
          MachineResources::distinctAdapterRecords(before)))
        change_bits.mark(CV_VarAdapterList);
    return true;
}

bool CvMachine::set_processors(const string& text) {
    string why;
    bool changed = false;
    if (!machine_resources.decodeProcessors(text, changed, why)) {
        dprintfx(D_ALWAYS, "The processor layout of machine %s is refused: %s.\n", name.data(), why.data());
        return false;
    }
    // The machine pointer is set on every MCM after each successful decoding, even when changed is
    // false. The iterator starts at 0 and the loop ends when getNextMCM answers null.
    for (McmManager::iterator it = 0; CvMcm* m = machine_resources.mcmManager()->getNextMCM(it);) m->machine(this);
    if (changed) change_bits.mark(CV_VarMachineProcessors);
    return true;
}

bool CvMachine::set_run_policy(const string& text) {
    // A text equal to the present encoding is accepted without decoding or marking. Any other text
    // that decodes marks the bit, even if it only spells the same policy differently.
    if (machine_resources.encodeRunPolicy() == text) return true;
    string why;
    if (!machine_resources.decodeRunPolicy(text, why)) {
        dprintfx(D_ALWAYS, "The run policy of machine %s is refused: %s.\n", name.data(), why.data());
        return false;
    }
    change_bits.mark(CV_VarRunPolicy);
    return true;
}

void CvMachine::set_swap_space(int64_t v) {
    if (swap_space == v) return;
    swap_space = v;
    change_bits.mark(CV_VarMachineSwapSpace);
}

// Replaces the steps held so far. Unlike the feature list, the step list marks no change bit.
void CvMachine::set_step_list(Element* list) {
    step_list.clear();
    append_words(list, step_list);
}

// Keeps the earlier steps and adds the new ones after them, again without a change bit.
void CvMachine::append_step_list(Element* list) { append_words(list, step_list); }

void CvMachine::setMachineHeartbeatStatusValue(HeartbeatStatus_t status) {
    if (dprintf_flag_is_set(D_CM))
        dprintfx(D_HEARTBEAT | D_CM, "%s: %s heartbeat state is set to  %d\n", __PRETTY_FUNCTION__, name.data(),
                 static_cast<int>(status));
    // The heartbeat status is stored without a change bit, so a new status does not show among the
    // machine's marked changes.
    heartbeat_status = status;
}

HeartbeatStatus_t CvMachine::machineHeartbeatStatusValue() {
    // D_CM decides whether the reading is traced, while the message itself is printed under
    // D_HEARTBEAT alone.
    if (dprintf_flag_is_set(D_CM))
        dprintfx(D_HEARTBEAT, "HB: %s: %s heartbeat state is %d\n", __PRETTY_FUNCTION__, name.data(),
                 static_cast<int>(heartbeat_status));
    return heartbeat_status;
}

void CvMachine::init(const string& n) {
    // The old name is still needed here, so the change is noted before name is overwritten.
    machine_renames::noteChange(name.data(), n.data());
    name = n;
    machine_resources.nameAfter(n);
    const bool configured = CvConfig::machine_keywords(n, values);
    apply_configuration();
    // The refresh comes last, when the fields already hold the keyword values, and is left out
    // when machine_keywords answers false.
    if (configured) refresh(nullptr);
}

// Carries the keyword values into the fields through the setters, so values that stayed the same
// leave no mark. It also overwrites what do_insert may have stored in these fields since: a super
// node received by stream gives way to the configured one at the next init.
void CvMachine::apply_configuration() {
    apply_resources();
    set_super_node(static_cast<int>(values.number(K_SUPER_NODE)));
    set_super_segment(static_cast<int>(values.number(K_SUPER_SEGMENT)));
    set_shuffle_exchange_segment(static_cast<int>(values.number(K_SHUFFLE_EXCHANGE_SEGMENT)));
    set_sector(static_cast<int>(values.number(K_SECTOR)));
    set_master_node_exclusive(static_cast<int>(values.number(K_MASTER_NODE_EXCLUSIVE)));
    const Vector<string>& features = values.list(K_FEATURE);
    // Because set_feature_list marks its bit unconditionally, this test keeps a repeated init with
    // the same features from reporting a change.
    if (!same_words(features, feature_list)) {
        Element* list = Element::allocate_string(joined(features));
        set_feature_list(list);
        // The element was made only to carry the words into the setter, and it is given back here
        // once feature_list has been filled.
        list->deallocate();
    }
}

// Answers 1 without rereading anything when isHybrid holds for this type, and 0 when the defaults
// are not yet initialized. Otherwise it runs init again under the present name, so the old and new
// names noted there are the same.
int CvMachine::reInit() {
    if (CvConfig::isHybrid(sub_type())) return 1;
    if (!default_is_initialized()) return 0;
    init(name);
    return 1;
}

// Because the values pass through do_insert, fields with a marking setter are marked here as if
// the values had been received. The name is among the ids, so this machine takes over that of from
// as well. A field do_insert refuses keeps its old value, and the copy goes on with the next one.
void CvMachine::copy_stream_form(CvMachine& from) {
    for (CV_Specification id : stream_fields) {
        Element* e = from.fetch(id);
        if (!e) continue;
        do_insert(id, e);
        e->deallocate();
    }
}

// Stops at the first field that cannot be routed and answers 0; the fields before it have already
// been routed by then.
int CvMachine::encode(CvStream& stream) {
    for (CV_Specification id : stream_fields)
        if (!route_variable(stream, id)) return 0;
    return 1;
}

// Makes a new element for each call, which the caller gives back with deallocate, as
// copy_stream_form does. An id without a case answers null. An id added to stream_fields needs a
// case here and in do_insert, or copy_stream_form cannot carry it.
Element* CvMachine::fetch(CV_Specification id) {
    switch (id) {
        case CV_VarMachineName: return Element::allocate_string(name);
        case CV_VarArchitecture: return Element::allocate_string(architecture);
        case CV_VarOpSys: return Element::allocate_string(opsys);
        case CV_VarCustomMetric: return Element::allocate_int(custom_metric);
        case CV_VarDisk: return Element::allocate_int64(disk);
        case CV_VarFeatureList: return Element::allocate_string(joined(feature_list));
        case CV_VarKeyboardIdle: return Element::allocate_int(keyboard_idle);
        case CV_VarLoadAverage: return Element::allocate_float(load_average);
        case CV_VarMachineTmp: return Element::allocate_int64(tmp_space);
        case CV_VarMasterNodeExclusive: return Element::allocate_int(master_node_exclusive);
        case CV_VarStartdConfigTime: return Element::allocate_int(startd_config_time);
        case CV_VarStartdRunning: return Element::allocate_int(startd_running);
        case CV_VarStartdEnteredCurrentState: return Element::allocate_int(startd_entered_state);
        case CV_VarStartdState: return Element::allocate_string(startd_state);
        case CV_VarPagesPagedIn: return Element::allocate_int64(pages_paged_in);
        case CV_VarPagesPagedOut: return Element::allocate_int64(pages_paged_out);
        case CV_VarPagesFreed: return Element::allocate_int64(pages_freed);
        case CV_VarPagesScanned: return Element::allocate_int64(pages_scanned);
        case CV_VarFreeRealMemory: return Element::allocate_int64(free_real_memory);
        case CV_VarMachineLevelDelay: return Element::allocate_float(hierarchical_level_delay);
        case CV_VarLargePageFree: return Element::allocate_int64(large_page_free);
        case CV_VarStartdMicroSecTime: return Element::allocate_int(startd_microsec_time);
        case CV_VarSuperNode: return Element::allocate_int(super_node);
        case CV_VarSuperSegment: return Element::allocate_int(super_segment);
        case CV_VarShuffleExchangeSegment: return Element::allocate_int(shuffle_exchange_segment);
        case CV_VarSector: return Element::allocate_int(sector);
        // The steps leave as a single text with blanks between them, and do_insert has
        // append_words split it into words again.
        case CV_VarStepList: return Element::allocate_string(joined(step_list));
        case CV_VarHeartbeatStatus: return Element::allocate_int(heartbeat_status);
        case CV_VarMachineRealMemory: return Element::allocate_int64(real_memory);
        case CV_VarMachineCpus: return Element::allocate_int(cpus);
        case CV_VarMachineScheddState: return Element::allocate_int(status_counts.schedd_state);
        case CV_VarMachineScheddQueued: return Element::allocate_int(status_counts.queued);
        case CV_VarMachineScheddScheduled: return Element::allocate_int(status_counts.scheduled);
        case CV_VarMachineTasksRunning: return Element::allocate_int(status_counts.tasks_running);
        case CV_VarAdapterList: return Element::allocate_string(machine_resources.encodeAdapters());
        case CV_VarMachineProcessors: return Element::allocate_string(machine_resources.encodeProcessors());
        case CV_VarSmtState: return Element::allocate_int(machine_resources.smt_state);
        case CV_VarRSetSupportType: return Element::allocate_int(machine_resources.rset_support_type);
        case CV_VarConsumableCpusEnabled: return Element::allocate_int(machine_resources.consumable_cpus_enabled);
        case CV_VarLargePageSize: return Element::allocate_int64(machine_resources.large_page_size);
        case CV_VarLargePageCount: return Element::allocate_int64(machine_resources.large_page_count);
        case CV_VarTotalRealMemory: return Element::allocate_int64(machine_resources.total_real_memory);
        case CV_VarMachineLevel: return Element::allocate_string(machine_resources.level);
        case CV_VarResourceEnforcement: return Element::allocate_int(machine_resources.enforcementWord());
        case CV_VarRunPolicy: return Element::allocate_string(machine_resources.encodeRunPolicy());
        case CV_VarMachineSwapSpace: return Element::allocate_int64(swap_space);
        default: return nullptr;
    }
}

// Turns the name into an id and uses the fetch above, so "loadavg" and "LoadAvg" both give the
// load average. An unknown name answers null; a found one gives an element the caller must
// deallocate.
Element* CvMachine::fetch(const char* attribute) {
    for (const AttributeName& a : attribute_names)
        if (stricmp(a.name, attribute) == 0) return fetch(a.id);
    return nullptr;
}

// Answers 1 when the element was taken and 0 when it was null, could not be converted, was refused
// or carries an id without a case. On a failed conversion the setter is not called, so the field
// keeps its value.
int CvMachine::do_insert(CV_Specification id, Element* e) {
    if (!e) return 0;
    string text;
    int i = 0;
    int64_t wide = 0;
    double real = 0;
    switch (id) {
        case CV_VarMachineName: {
            // The old name is copied because to_string writes straight into name, and noteChange
            // needs both.
            const string before = name;
            e->to_string(name);
            machine_renames::noteChange(before.data(), name.data());
            machine_resources.nameAfter(name);
            return 1;
        }
        case CV_VarArchitecture: set_architecture(e->to_string(text)); return 1;
        case CV_VarOpSys: set_opsys(e->to_string(text)); return 1;
        case CV_VarStartdState: set_startd_state(e->to_string(text)); return 1;
        case CV_VarFeatureList: set_feature_list(e); return 1;
        case CV_VarStepList: set_step_list(e); return 1;
        // The setter returns nothing, so the comma expression supplies the 1 after it has run; the
        // numeric cases below use the same form.
        case CV_VarLoadAverage: return e->to_float(real) ? (set_load_average(real), 1) : 0;
        case CV_VarMachineLevelDelay: return e->to_float(real) ? (set_hierarchical_level_delay(real), 1) : 0;
        case CV_VarCustomMetric: return e->to_int(i) ? (set_custom_metric(i), 1) : 0;
        case CV_VarKeyboardIdle: return e->to_int(i) ? (set_keyboard_idle(i), 1) : 0;
        case CV_VarMasterNodeExclusive: return e->to_int(i) ? (set_master_node_exclusive(i), 1) : 0;
        case CV_VarStartdConfigTime: return e->to_int(i) ? (set_startd_configtime(i), 1) : 0;
        case CV_VarStartdRunning: return e->to_int(i) ? (set_startd_running(i), 1) : 0;
        // The four status counts are assigned directly and mark no change bit.
        case CV_VarMachineScheddState: return e->to_int(i) ? (status_counts.schedd_state = i, 1) : 0;
        case CV_VarMachineScheddQueued: return e->to_int(i) ? (status_counts.queued = i, 1) : 0;
        case CV_VarMachineScheddScheduled: return e->to_int(i) ? (status_counts.scheduled = i, 1) : 0;
        case CV_VarMachineTasksRunning: return e->to_int(i) ? (status_counts.tasks_running = i, 1) : 0;
        case CV_VarStartdEnteredCurrentState: return e->to_int(i) ? (set_startd_enteredstate(i), 1) : 0;
        case CV_VarStartdMicroSecTime: return e->to_int(i) ? (set_startd_microsec_time(i), 1) : 0;
        case CV_VarSuperNode: return e->to_int(i) ? (set_super_node(i), 1) : 0;
        case CV_VarSuperSegment: return e->to_int(i) ? (set_super_segment(i), 1) : 0;
        case CV_VarShuffleExchangeSegment: return e->to_int(i) ? (set_shuffle_exchange_segment(i), 1) : 0;
        case CV_VarSector: return e->to_int(i) ? (set_sector(i), 1) : 0;
        // The element writes straight into cpus, and the answer of to_int is passed on; no change
        // bit is marked.
        case CV_VarMachineCpus: return e->to_int(cpus);
        case CV_VarAdapterList: return set_adapter_list(e->to_string(text)) ? 1 : 0;
        case CV_VarMachineProcessors: return set_processors(e->to_string(text)) ? 1 : 0;
        case CV_VarRunPolicy: return set_run_policy(e->to_string(text)) ? 1 : 0;
        case CV_VarMachineSwapSpace: return read_int64(e, wide) ? (set_swap_space(wide), 1) : 0;
        // The level is replaced without a comparison and without a change bit.
        case CV_VarMachineLevel: machine_resources.level = e->to_string(text); return 1;
        case CV_VarSmtState:
            // The number is checked against the ends of the enumeration before the cast, so one
            // outside it is refused and the old state stays.
            if (!e->to_int(i) || i < SMT_DISABLED || i > SMT_SMT2) return 0;
            machine_resources.smt_state = static_cast<SmtStateType>(i);
            return 1;
        case CV_VarRSetSupportType:
            if (!e->to_int(i) || i < RSET_MCM_AFFINITY || i > RSET_NONE) return 0;
            machine_resources.rset_support_type = static_cast<RSetSupportType>(i);
            return 1;
        // Any non-zero number counts as enabled, so a received 5 is kept as 1.
        case CV_VarConsumableCpusEnabled: return e->to_int(i) ? (machine_resources.consumable_cpus_enabled = i != 0, 1) : 0;
        case CV_VarResourceEnforcement: return e->to_int(i) ? (machine_resources.enforcementWord(i), 1) : 0;
        // This and the next two sizes are read straight into machine_resources, since read_int64
        // leaves its target alone on failure; none of them marks a change.
        case CV_VarLargePageSize: return read_int64(e, machine_resources.large_page_size) ? 1 : 0;
        case CV_VarLargePageCount: return read_int64(e, machine_resources.large_page_count) ? 1 : 0;
        case CV_VarTotalRealMemory: return read_int64(e, machine_resources.total_real_memory) ? 1 : 0;
        case CV_VarHeartbeatStatus:
            // The status is range-checked and then stored directly, without
            // setMachineHeartbeatStatusValue, so a received status is not traced.
            if (!e->to_int(i) || i < HB_UNKNOWN || i > HB_REGION_DOWN) return 0;
            heartbeat_status = static_cast<HeartbeatStatus_t>(i);
            return 1;
        // The number is read into wide and not into the field, because the setter has to find the
        // old value still in place to tell whether it changed.
        case CV_VarDisk: return read_int64(e, wide) ? (set_disk(wide), 1) : 0;
        case CV_VarMachineTmp: return read_int64(e, wide) ? (set_tmp(wide), 1) : 0;
        case CV_VarPagesPagedIn: return read_int64(e, wide) ? (set_pages_paged_in(wide), 1) : 0;
        case CV_VarPagesPagedOut: return read_int64(e, wide) ? (set_pages_paged_out(wide), 1) : 0;
        case CV_VarPagesFreed: return read_int64(e, wide) ? (set_pages_freed(wide), 1) : 0;
        case CV_VarPagesScanned: return read_int64(e, wide) ? (set_pages_scanned(wide), 1) : 0;
        case CV_VarFreeRealMemory: return read_int64(e, wide) ? (set_free_real_memory(wide), 1) : 0;
        case CV_VarLargePageFree: return read_int64(e, wide) ? (set_large_page_free(wide), 1) : 0;
        case CV_VarMachineRealMemory: return read_int64(e, real_memory) ? 1 : 0;
        default: return 0;
    }
}

// The four queue methods differ only in the kind of queue they ask machine_queue for, and each
// returns the answer of enQueue unchanged. The queue takes over the transaction, so the caller
// should not use t afterwards without a reference of its own.
int CvMachine::queueSchedd(OutboundTransAction* t) { return machine_queue(this, MachineQueue::SCHEDD_QUEUE)->enQueue(t); }

int CvMachine::queueStartd(OutboundTransAction* t) { return machine_queue(this, MachineQueue::STARTD_QUEUE)->enQueue(t); }

int CvMachine::queueStreamMaster(OutboundTransAction* t) {
    return machine_queue(this, MachineQueue::MASTER_QUEUE)->enQueue(t);
}

int CvMachine::queueLocal(OutboundTransAction* t) { return machine_queue(this, MachineQueue::LOCAL_QUEUE)->enQueue(t); }
