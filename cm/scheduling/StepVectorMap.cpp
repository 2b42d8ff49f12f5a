// A step's vector map: per node the machines that could ever take it, per
// machine the tasks of the step it could hold, both judged against what the
// machines offer with nothing running on them, and the text that tells the
// user why the step can or cannot run (static_reasons).
//
// Cost: one evaluation per machine group (its members receive the answer
// and are tested only against their own REQUIREMENTS), none for a machine
// that did not change since the last build, none at all for a fresh map of
// a step whose shape an earlier build of the cycle evaluated but those
// machines changed since (VectorMapShares), none for a kept map whose
// content another step's map held when that step's walk met the same path
// and groups (the machines changed since only took their group's answer in
// that walk), and one copy of the step's adapter requirements per build.
//
// Locks: the evaluated machine's shared lock, under it its group's shared
// lock while the members are read; the evaluated machine's lock is given
// back before each member's shared lock is taken, one member at a time, so
// that a build never holds a group or a machine lock while it waits for a
// member the regrouping holds. Without REQUIREMENTS and with the
// evaluation's lines off, the members take the answer under the group's
// shared lock instead and take no lock of their own
// (membersReadUnderGroupLock says why that reads what their locks would).
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ClusterFloating.h"
#include "FloatingResolve.h"
#include "PathOrder.h"
#include "RunClassOf.h"
#include "SchedStructs.h"
#include "Scheduler.h"
#include "SchedulingServices.h"
#include "StepVectorMap.h"
#include "VectorMapShares.h"
#include "machines/StepScheduleResult.h"
#include "machines/cmMachine.h"
#include "machines/cmMachineGroup.h"
#include "records/ClassRec.h"
#include "records/RunClassRec.h"
#include "reservations/cmReservation.h"
#include "steps/cmJob.h"
#include "steps/cmStep.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/CvResource.h"
#include "config/CvSwitchAdapter.h"
#include "job/CvResourceReq.h"
#include "job/Node.h"
#include "job/Task.h"
#include "thread/Clock.h"
#include "thread/LockTrace.h"
#include "util/AppendDecimal.h"
#include "util/Printer.h"
#include "thread/RASModule.h"
#include "thread/RASMsg.h"

namespace {

constexpr uint64_t kMap = 0x100000ULL;
constexpr uint64_t kAR = 0x100100000ULL;
constexpr uint64_t kDump = 0x20000ULL;
constexpr uint64_t kLooking = 0x120000ULL;
constexpr uint64_t kValidity = 0x400020000ULL;
constexpr uint64_t kFloating = 0x500000000ULL;
constexpr uint64_t kEntry = 0x20000000000ULL;
constexpr uint64_t kGeometry = 0x100002ULL;
constexpr uint64_t kPermit = 0x1ULL;
constexpr int kNoLimit = 0x7fffffff;
// The categories of the lines a machine's evaluation writes (its own, the
// adapter check's, the lock and reference lines): while the log selects
// any, a build evaluates every machine, so that the log reads as it would.
constexpr uint64_t kEvaluationTrace =
    kMap | kAR | kDump | kFloating | kEntry | D_SCHED | D_FUNC_EXIT | D_LOCKING | D_REFCOUNT;
// Room made in a map's key for its numbers (a step's shape, a walk's
// inputs) beside the text it starts from, and in the scratch of the
// reasons' lines, so that neither is made again as it grows.
constexpr size_t kKeyNumbersRoom = 128;
constexpr const char* kBroadcastLabel = "broadcast vector map";
const char* const kDoCreate = "void Scheduler::do_create_vector_map(cmStep*, int)";

// The category codes of a machine's entry, in the order of the summary.
// A summary line is the count, " machine" in its number (with "does" or
// "do" where `does_form`), `summary` and, where `names_class`, the step's
// class and ".\n"; the mode's line (-2) names the kind of job instead.
struct Category {
    int code;
    const char* first_reason;  // "Machine %s ..." (machine, class)
    const char* summary;
    bool does_form;
    bool names_class;
};

const Category kCategories[] = {
    {-1, "Machine %s does not support job class %s.\n", " not support job class ", true, true},
    {-2, nullptr, nullptr, false, false},
    {-3, "Machine %s does not have enough consumable resources.\n", " not have enough consumable resources.\n", true,
     false},
    {-5, "Machine %s cannot be used: not enough class initiators in job class %s.\n",
     " not have enough initiators for class ", true, true},
    {-6, "Machine %s cannot be used: cannot meet the affinity requirement.\n",
     " cannot meet the affinity requirement.\n", false, false},
    {-7, "Machine %s cannot be used: cannot meet the adapter requirement.\n",
     " cannot meet the adapter requirement.\n", false, false},
    {-8, "Machine %s cannot be used: REQUIREMENTS cannot be determined.\n",
     " cannot be used: REQUIREMENTS cannot be evaluated.\n", false, false},
    {-9, "Machine %s cannot be used: REQUIREMENTS not met.\n", " cannot be used: REQUIREMENTS not met.\n", false,
     false},
};

const char* className(cmStep* step) { return step->class_rec ? step->class_rec->name : ""; }

bool asksCoreAffinity(cmStep* step) { return step->rsetReq().pcoreReq.coreType != 0; }

bool needsRSet(cmStep* step) { return step->rsetReq().rsetType != RSET_NONE || asksCoreAffinity(step); }

bool needsSniAffinity(cmStep* step) { return step->rsetReq().mcmReq.sniAffinity == MCM_SNI_REQ; }

bool hasAdapterRequirements(cmStep* step) { return step->adapterReqCount() > 0 || !step->networkUsages().empty(); }

// What a resource list could give one instance of the node with nothing
// in use: whole instances times the node's initiators; 0x7fffffff when the
// node asks for none of its resources.
// Resources `supplied_elsewhere` also holds are left to it.
long idealTasks(CvResourceList& list, Node* node, CvResourceList* supplied_elsewhere = nullptr) {
    const int inits = node->initiatorCount(0);
    long tasks = kNoLimit;
    CvResourceList::cursor_t cursor{};
    for (CvResource* r = list.getFirstResource(cursor); r; r = list.getNextResource(cursor)) {
        if (scheduling::holds_resource(supplied_elsewhere, r->name())) continue;
        unsigned long need = 0;
        if (CvResourceReq* rr = node->getResourceReq(r->name())) need += rr->amount();
        node->tasks().list.traverse([&](Task* t) {
            if (CvResourceReq* rr = t->getResourceReq(r->name()))
                need += rr->amount() * static_cast<unsigned long>(t->numTasks());
        });
        if (need == 0) continue;
        tasks = std::min(tasks, static_cast<long>(r->initial() / need) * inits);
    }
    return tasks;
}

// Tasks of the node the cluster's floating resources (those a reservation
// the step draws on does not hold) and the machine's consumable ones allow
// on the machine with nothing running.
int idealFloatingSlots(cmMachine* m, Node* node, CvResourceList* reserved = nullptr) {
    long tasks = idealTasks(m->resources().resourceList(), node);
    if (CvCluster* cluster = CvConfig::this_cluster)
        tasks = std::min(tasks, idealTasks(cluster->resourceList(), node, reserved));
    return static_cast<int>(std::min(tasks, static_cast<long>(kNoLimit)));
}

bool namedIn(const Vector<string>& names, const string& name) {
    for (int i = 0; i < names.size(); ++i)
        if (strcasecmp(names[i].data(), name.data()) == 0) return true;
    return false;
}

// False when the step's resources name one that is neither a floating
// resource of the cluster nor scheduled by.
bool stepResourcesValid(cmStep* step) {
    CvCluster* cluster = CvConfig::this_cluster;
    bool valid = true;
    step->stepResources().list.traverse([&](CvResourceReq* rr) {
        if (!valid) return;
        const bool floating = cluster && cluster->resourceList().getResource(rr->name(), 0);
        const bool scheduled = cluster && namedIn(cluster->get_schedule_by_resources(), rr->name());
        valid = floating || scheduled;
    });
    return valid;
}

// Machine attributes an expression may name that every member of a
// machine group holds equal (the grouping compares them).
const char* const kGroupEqualAttributes[] = {"Arch", "OpSys", "Memory", "Cpus", "Feature", "MasterNodeExclusive"};

bool groupEqual(const std::string& word) {
    for (const char* a : kGroupEqualAttributes)
        if (strcasecmp(a, word.c_str()) == 0) return true;
    return false;
}

// Whether the REQUIREMENTS text names only attributes a group holds equal,
// so that one member's answer is every member's. Quoted strings and numbers
// are skipped; any other name (the machine's name, a load) makes the text
// depend on the member.
bool sameForEveryMember(const string& text) {
    const char* p = text.data();
    while (*p) {
        if (*p == '"') {
            for (++p; *p && *p != '"'; ++p) {}
            if (*p) ++p;
        } else if (isalpha(static_cast<unsigned char>(*p)) || *p == '_') {
            const char* start = p;
            while (isalnum(static_cast<unsigned char>(*p)) || *p == '_') ++p;
            if (!groupEqual(std::string(start, p))) return false;
        } else if (isdigit(static_cast<unsigned char>(*p))) {
            while (isalnum(static_cast<unsigned char>(*p)) || *p == '.') ++p;
        } else {
            ++p;
        }
    }
    return true;
}

// One evaluation's answer: the entry, the machine's bit in each vector and
// (task geometry) the position of the node it takes.
struct Answer {
    int r = 0;
    std::vector<bool> flags;
    int seq = -1;
    // The evaluated machine's REQUIREMENTS answer, when its members may take
    // it (1: not asked yet).
    int requirements = 1;
};

class VectorMapBuild {
public:
    VectorMapBuild(Scheduler& scheduler, cmStep* step, int& number_of_bits)
        : scheduler(scheduler), step(step), id(step->id().data()), bits(number_of_bits),
          geometry(step->taskGeometry().length() > 0) {
        step->nodes().list.traverse([this](Node* n) { nodes.push_back(n); });
        // One copy of the adapter requirements for every machine of the
        // build, on any fabric: the map tells which machines could ever
        // serve the step.
        adapter_reqs = step->adapterRequests(0);
        if (Node* first = step->firstNode()) {
            requirements_text = first->requirements();
            requirements_shared = sameForEveryMember(requirements_text);
        }
    }

    void run() {
        held_content = step->map_content;
        step->map_content = 0;
        step->machine_usable = 0;
        CvCluster* cluster = CvConfig::this_cluster;
        if (cluster && cluster->isScaleAcrossMain()) return;
        SchedulingServices* daemon = SchedulingServices::current();
        machine_number = daemon ? daemon->machineNumber() : 0;
        min_tasks_per_machine = nodes.empty() ? 0 : nodes.back()->initiatorCount(0);
        prepareVectors(daemon);
        int min_tasks = 0;
        for (Node* n : nodes) min_tasks += n->minInstances() * n->initiatorCount(0);
        step->static_reasons = "";
        minimumReason(min_tasks);
        const bool evaluate = clusterCanRun(min_tasks) && resourcesValid();
        if (evaluate && daemon) {
            CvSwitchAdapter::_use_fabric_global = 0;
            if (!takeSharedMap(daemon) && !takeRefreshedOwnMap(daemon)) {
                evaluateMachines(daemon->serverPath());
                fileSharedMap();
            }
            summary();
        } else if (!evaluate) {
            clearEverything(daemon);
        }
        step->map_content = content;
        // On the clock machine changes are stamped with (Scheduler::inform_changes),
        // as a machine is kept or evaluated again by comparing the two.
        step->map_create_time = undetermined > 0 ? 0 : static_cast<int>(Clock::current()->now().tv_sec);
        dumps();
    }

private:
    // The reasons' lines every build writes are composed without a format:
    // each waiting step's decision builds its map again, and formatting
    // them cost more than the rest of a map taken from another step. Each
    // run of lines is composed in the build's scratch and joins the step's
    // reasons in one addition, as the reasons' text is made anew at its
    // exact size with every addition.
    void minimumReason(int min_tasks) {
        std::string& r = reasons_scratch;
        r.reserve(kKeyNumbersRoom);
        r = "Minimum initiators needed: ";
        append_decimal(r, min_tasks_per_machine);
        r += " per machine, ";
        append_decimal(r, min_tasks);
        r += " total.\n";
        step->static_reasons += r.c_str();
    }
    void usableReason(std::string& r, int total) const {
        append_decimal(r, step->machine_usable);
        r += step->machine_usable == 1 ? " machine can run at least " : " machines can run at least ";
        append_decimal(r, min_tasks_per_machine);
        r += " tasks per machine, ";
        append_decimal(r, total);
        r += " tasks total.\n";
    }
    void reason(const string& text) { step->static_reasons += text; }

    size_t vectorCount() const { return geometry ? 1 : nodes.size(); }

    void prepareVectors(SchedulingServices* daemon) {
        const size_t count = std::max<size_t>(vectorCount(), 1);
        std::vector<BitVector*>& v = step->step_vector;
        bool rebuild = v.empty() || !v[0];
        if (!v.empty() && nodes.size() > v.size()) {
            dprintfx(kMap, "Step previously had %d Node objects, reallocating step_vector with %d entries\n",
                     static_cast<int>(v.size()), static_cast<int>(nodes.size()));
            rebuild = true;
        }
        if (step->recreate_step_vector > 0) {
            dprintfx(kMap, "create_vector_map: recreate_step_vector = %d\n", step->recreate_step_vector);
            rebuild = true;
        }
        if (!rebuild && machine_number > v[0]->size()) rebuild = true;
        if (!rebuild) {
            // Vectors other nodes left null get their own.
            for (size_t i = 0; i < count && i < v.size(); ++i) {
                if (v[i]) continue;
                v[i] = new BitVector(v[0]->size(), 0);
                vectors_filled = true;
            }
        } else {
            const int path_count = daemon ? daemon->serverPath().count() : 0;
            dprintfx(kMap, "create_vector_map: server path count:%d; MachineNumber:%d; NumberOfBits %d\n", path_count,
                     machine_number, bits);
            while (bits <= machine_number) bits += 32;
            // New vectors hold no bit of the entries kept, so every machine
            // is evaluated again.
            vectors_new = true;
            for (BitVector* old : v) delete old;
            v.assign(std::max(count, nodes.size()), nullptr);
            for (size_t i = 0; i < count; ++i) v[i] = new BitVector(bits, 0);
        }
        if (geometry && step->node_qualified.size() < static_cast<size_t>(v[0]->size()))
            step->node_qualified.resize(static_cast<size_t>(v[0]->size()), -1);
        step->MachineNumber = machine_number;
        if (hasAdapterRequirements(step))
            dprintfx(kMap, "Step %s has adapter req't; count is %d\n", id,
                     static_cast<int>(adapter_reqs.size()));
    }

    bool clusterCanRun(int min_tasks) {
        const int max_tasks = scheduler.getMaxTasksPossibleOnCluster(step);
        step->max_cluster_tasks = step->max_cluster_tasks_virtual = max_tasks;
        dprintfx(kAR, "AR: Create_vector_map: step %s: min_tasks=%d cm_step->max_cluster_tasks=%d\n", id, min_tasks,
                 max_tasks);
        if (max_tasks >= min_tasks) return true;
        if (step->stepVars().scaleAcross() && max_tasks > 0) {
            dprintfx(kMap,
                     "AR: Create_vector_map: step %s: 0 < max_tasks_possible_on_cluster < min_tasks of step, we are "
                     "still trying to create the vector_map since it's a scale across step.\n",
                     id);
            return true;
        }
        dprintfx(kAR,
                 "AR: Create_vector_map: step %s: max_tasks_possible_on_cluster < min_tasks, vector_map will not be "
                 "created.\n",
                 id);
        reason(string("The total resources in the cluster is not enough to run this step.\n"));
        step->setMessages(step->static_reasons);
        return false;
    }

    bool resourcesValid() {
        if (stepResourcesValid(step)) return true;
        dprintfx(kValidity, "%s(%i): Step %s is not in cluster floating resource list or SCHEDULE_BY_RESOURCES. \n",
                 kDoCreate, __LINE__, id);
        reason(string(
            "No floating resource found: The step_resources keyword have resources that are not part of the cluster "
            "floating resource and/or part of SCHEDULE_BY_RESOURCES. \n"));
        return false;
    }

    void clearEverything(SchedulingServices* daemon) {
        for (BitVector* v : step->step_vector)
            if (v) v->reset(0);
        if (geometry && daemon) {
            BTreeManager<cmMachine, cmMachine>::Cursor_t cursor(0, 5);
            for (cmMachine* m = daemon->serverPath().first(cursor); m; m = daemon->serverPath().next(cursor))
                setQualified(m, -1);
        }
    }

    void setQualified(cmMachine* m, int seq) {
        const auto i = static_cast<size_t>(m->index_number);
        if (m->index_number < 0) return;
        if (step->node_qualified.size() <= i) step->node_qualified.resize(i + 1, -1);
        step->node_qualified[i] = seq;
    }
    int qualified(cmMachine* m) const {
        const auto i = static_cast<size_t>(m->index_number);
        return m->index_number >= 0 && i < step->node_qualified.size() ? step->node_qualified[i] : -1;
    }

    // ---- maps shared by steps of one shape ----

    // The step's inputs to the evaluation of a machine, spelt as text; empty
    // when it has inputs the text leaves out (task geometry, a host list, a
    // container, a reservation, adapter or resource-set requests,
    // REQUIREMENTS), whose maps are never shared.
    std::string shapeOf() const {
        if (geometry || nodes.empty() || !step->host_list.empty() || step->isContainerStep() ||
            step->bound_reservation || hasAdapterRequirements(step) || needsRSet(step) || needsSniAffinity(step) ||
            requirements_text.length() > 0)
            return {};
        // Added to in place, as the key is made for every waiting step's build.
        std::string shape;
        shape.reserve(kKeyNumbersRoom);
        append_decimal(shape, reinterpret_cast<uintptr_t>(step->class_rec));
        shape += ' ';
        shape += className(step);
        shape += step->class_rec && step->class_rec->data_stage ? " dstg" : " -";
        shape += step->interactive() ? " interactive" : " batch";
        for (Node* n : nodes) {
            shape += ' ';
            append_decimal(shape, n->initiatorCount(0));
        }
        auto requests = [&shape](const ResourceReqList& list, int times) {
            list.list.traverse([&](CvResourceReq* rr) {
                shape += ' ';
                shape += rr->name().data();
                shape += '=';
                append_decimal(shape, rr->amount());
                shape += 'x';
                append_decimal(shape, times);
            });
        };
        Node* first = nodes.front();
        requests(first->resourceReqs(), 1);
        first->tasks().list.traverse([&](Task* t) {
            shape += " task";
            requests(t->resourceReqs(), t->numTasks());
        });
        return shape;
    }

    scheduling::VectorMapStamp stampNow(SchedulingServices* daemon) const {
        return {daemon->cycleNumber(), machine_number, bits};
    }

    // What a walk of the machines reads besides the step, spelt as text:
    // the shape and stamp, the machine changes noted and the groups'
    // membership changes before it begins (the walk reads every machine
    // after) and the path's stamp. Two walks of equal inputs from equal maps
    // leave equal maps, as long as no change is noted while they read.
    // `kind` begins it. Made in one text with room for the numbers.
    std::string inputsText(const char* kind, SchedulingServices* daemon, long changes, uint64_t groups) const {
        std::string text;
        text.reserve(shape.size() + kKeyNumbersRoom);
        text += kind;
        text += shape;
        text += " | ";
        append_decimal(text, stamp.cycle);
        text += ' ';
        append_decimal(text, stamp.machine_number);
        text += ' ';
        append_decimal(text, stamp.bits);
        text += " | ";
        append_decimal(text, changes);
        text += ' ';
        append_decimal(text, groups);
        text += ' ';
        append_decimal(text, daemon->serverPath().stamp());
        return text;
    }

    // Whether no machine change and no group move was noted since the walk
    // that began at these counts.
    bool unmovedSince(long changes, uint64_t groups) const {
        return scheduler.vector_map_shares->changesNoted() == changes &&
               cmMachineGroup::membershipChanges() == groups;
    }

    // A fresh map takes the map a build of the step's shape left in this
    // cycle under the same stamp, refreshed for the machines changed since,
    // unless the log selects the lines the evaluation writes. Otherwise the
    // build records its map for the next step of the shape, from the
    // changes noted before it reads the first machine on.
    bool takeSharedMap(SchedulingServices* daemon) {
        if (!vectors_new) return false;
        shape = shapeOf();
        if (shape.empty()) return false;
        stamp = stampNow(daemon);
        scheduling::VectorMapShares& shares = *scheduler.vector_map_shares;
        if (!dprintf_flag_is_set(kEvaluationTrace)) {
            if (std::shared_ptr<scheduling::SharedVectorMap> shared = shares.take(shape, stamp)) {
                if (refresh(*shared)) {
                    replay(*shared, shared->placed_tasks_met);
                    content = shared->content;
                    shares.keep(std::move(shared));
                    return true;
                }
                shares.drop(std::move(shared));
                // The build starts from empty vectors, as a fresh map does.
                for (size_t i = 0; i < vectorCount(); ++i) step->step_vector[i]->reset(0);
            }
        }
        recording = std::make_shared<scheduling::SharedVectorMap>();
        groups_at_start = cmMachineGroup::membershipChanges();
        shares.startRecording(*recording);
        recording_inputs = inputsText("fresh ", daemon, recording->changes_seen, groups_at_start);
        reasons_before = step->static_reasons.length();
        return false;
    }

    // A step's own map, kept from its last build, brought up to date: when
    // a step whose map held the same content walked the same path and
    // groups, and the machines changed since only took their group's answer
    // in that walk, its walk's map is taken as it left it. Otherwise the
    // walk that follows records its map for the next such step. Not while
    // the log selects the lines an evaluation writes, nor for a map whose
    // content is not known (its last build was not a walk of a shape, or a
    // node's vector was made afresh).
    bool takeRefreshedOwnMap(SchedulingServices* daemon) {
        if (vectors_new || vectors_filled || held_content == 0 || dprintf_flag_is_set(kEvaluationTrace)) return false;
        shape = shapeOf();
        if (shape.empty()) return false;
        stamp = stampNow(daemon);
        scheduling::VectorMapShares& shares = *scheduler.vector_map_shares;
        const long changes = shares.changesNoted();
        groups_at_start = cmMachineGroup::membershipChanges();
        // The map's content and time: which machines the walk keeps and
        // what it keeps for them.
        std::string key = inputsText("own ", daemon, 0, groups_at_start);
        key += " | ";
        append_decimal(key, held_content);
        key += ' ';
        append_decimal(key, step->map_create_time);
        std::shared_ptr<const scheduling::SharedVectorMap> found = shares.findRefreshed(key, stamp);
        if (found && changesLeave(*found, changes)) {
            // Like steps find one walk: the first whose record is empty
            // places its records once for the others.
            std::shared_ptr<const StepScheduleResult::PlacedTasksMet> placed = found->foundPlacedTasksMet();
            const StepScheduleResult::PlacedTasksMet* before = placed.get();
            replay(*found, placed);
            if (placed.get() != before) found->keepFoundPlacedTasksMet(std::move(placed));
            content = found->content;
            shares.noteOwnMapTaken();
            return true;
        }
        recording = std::make_shared<scheduling::SharedVectorMap>();
        recording->shape = std::move(key);
        recording->stamp = stamp;
        recording->changes_seen = changes;
        own_recording = true;
        reasons_before = step->static_reasons.length();
        return false;
    }

    // What the evaluation of every machine left in the step, as a build of
    // the same shape takes it.
    void fileSharedMap() {
        if (!recording) return;
        if (own_recording) {
            fileRefreshedOwnMap();
            return;
        }
        scheduling::VectorMapShares& shares = *scheduler.vector_map_shares;
        if (rset_checked_somewhere) {
            shares.drop(std::move(recording));
            return;
        }
        scheduling::SharedVectorMap& map = *recording;
        map.shape = shape;
        map.stamp = stamp;
        fill(map);
        map.content = unmovedSince(map.changes_seen, groups_at_start) ? shares.contentOf(recording_inputs)
                                                                        : shares.newContent();
        content = map.content;
        shares.keep(std::move(recording));
    }

    // Whether the machines noted changed since the walk of `walk` up to the
    // `now`th change leave its map as it is: each took, in that walk, the
    // answer of the machine evaluated before it in its group, which reads
    // nothing of the member's own (no REQUIREMENTS in a shape). Where each
    // stands in its group did not move since (the groups' membership changes
    // are the key's). A few such changes are looked at; past them a walk
    // of its own costs less.
    bool changesLeave(const scheduling::SharedVectorMap& walk, long now) const {
        constexpr long kMostChangesLookedAt = 256;
        if (now == walk.changes_seen) return true;
        if (now - walk.changes_seen > kMostChangesLookedAt) return false;
        const auto changes = scheduler.vector_map_shares->keptChangesBetween(walk.changes_seen, now);
        if (!changes) return false;
        for (const auto& [m, index] : *changes) {
            const int slot = walk.slotOf(m, index);
            if (slot < 0 || walk.applied[static_cast<size_t>(slot)].leader == slot) return false;
        }
        return true;
    }

    // The walk's map for the steps that held the same and meet the same
    // inputs, unless a change was noted while it read the machines (it may
    // have read a machine before or after it).
    void fileRefreshedOwnMap() {
        std::shared_ptr<scheduling::SharedVectorMap> map = std::move(recording);
        if (rset_checked_somewhere || !unmovedSince(map->changes_seen, groups_at_start)) return;
        scheduling::VectorMapShares& shares = *scheduler.vector_map_shares;
        fill(*map);
        map->content = content = shares.newContent();
        shares.fileRefreshed(std::move(map));
    }

    // What the walk left in the step, as a later step takes it.
    void fill(scheduling::SharedVectorMap& map) const {
        for (size_t i = 0; i < vectorCount(); ++i) map.vectors.push_back(*step->step_vector[i]);
        map.entries = step->max_machine_tasks;
        std::copy(std::begin(count), std::end(count), std::begin(map.count));
        map.total_tasks = total_tasks;
        map.machine_usable = step->machine_usable;
        map.undetermined = undetermined;
        map.first_reasons = string(step->static_reasons.data() + reasons_before);
        for (const scheduling::AppliedAnswer& a : map.applied)
            if (a.r > 0) map.tasks_met.emplace_back(a.machine, a.r);
        map.placed_tasks_met.reset();
    }

    // The map's content given to the step; `placed` the records kept with
    // the map, made or given through it.
    void replay(const scheduling::SharedVectorMap& map,
                std::shared_ptr<const StepScheduleResult::PlacedTasksMet>& placed) {
        for (size_t i = 0; i < vectorCount(); ++i) *step->step_vector[i] = map.vectors[i];
        step->max_machine_tasks = map.entries;
        std::copy(std::begin(map.count), std::end(map.count), std::begin(count));
        total_tasks = map.total_tasks;
        step->machine_usable = map.machine_usable;
        undetermined = map.undetermined;
        step->static_reasons += map.first_reasons;
        if (map.floating_resolved) scheduling::initialize_resource_req_state(nodes.front());
        StepScheduleResult::storeMachinesTasksMet(map.tasks_met, placed);
    }

    // ---- a kept map refreshed ----

    // The map brought up to date: every machine noted changed since it last
    // saw the changes is answered again, with the members of its group that
    // take its answer, and the counts, reasons and records derived again
    // from the answers in their order. False when the map cannot say what a
    // full build would: a machine it did not answer, one whose group, its
    // pending mark in it or its group's receivers moved, or one with
    // resource sets (whose check stores results of its own).
    bool refresh(scheduling::SharedVectorMap& map) {
        scheduling::VectorMapShares& shares = *scheduler.vector_map_shares;
        const long seen = shares.changesNoted();
        std::vector<int> slots;
        for (const auto& [m, index] : shares.changesBetween(map.changes_seen, seen)) {
            const int slot = map.slotOf(m, index);
            if (slot < 0) return false;
            slots.push_back(slot);
        }
        std::sort(slots.begin(), slots.end());
        slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
        if (!slots.empty())
            for (size_t i = 0; i < vectorCount(); ++i) *step->step_vector[i] = map.vectors[i];
        for (int slot : slots)
            if (!answerAgain(map, slot)) return false;
        map.changes_seen = seen;
        if (slots.empty()) return true;
        for (size_t i = 0; i < vectorCount(); ++i) map.vectors[i] = *step->step_vector[i];
        derive(map);
        map.content = shares.newContent();
        return true;
    }

    // The machine of the slot answered again under its lock, when it still
    // stands where the map has it.
    bool answerAgain(scheduling::SharedVectorMap& map, int slot) {
        scheduling::AppliedAnswer& a = map.applied[static_cast<size_t>(slot)];
        cmMachine* m = a.machine;
        LOCK_TRACE(lockMachineRead, m->machine_lock(), m->name.data());
        bool same = m->index_number == a.index && m->getMachineGroup() == a.group &&
                    m->machine_group_index() == a.group_index && m->get_rset_support_type_const() == RSET_NONE;
        std::vector<int> members;
        if (same && a.leader == slot) same = sameReceivers(map, slot, members);
        // A member marked pending is evaluated on its own.
        if (same && a.leader != slot) same = !pendingIn(a.group, m);
        Answer answer;
        if (same && a.leader == slot) {
            answer = answerOf(m);
            a.floating_resolved = float_reached;
            setAnswer(a, answer);
        }
        LOCK_TRACE(unlockMachine, m->machine_lock(), m->name.data());
        if (!same || a.leader != slot) return same;
        for (int member : members) {
            scheduling::AppliedAnswer& other = map.applied[static_cast<size_t>(member)];
            LOCK_TRACE(lockMachineRead, other.machine->machine_lock(), other.machine->name.data());
            setAnswer(other, answer);
            LOCK_TRACE(unlockMachine, other.machine->machine_lock(), other.machine->name.data());
        }
        return true;
    }

    // Whether the machine's group would give its answer to the members the
    // map has after it, and whether its pending mark is the one the map
    // has; `members` their slots. Under the machine's lock, the group's
    // shared lock taken as receivers() takes it.
    bool sameReceivers(const scheduling::SharedVectorMap& map, int slot, std::vector<int>& members) {
        for (size_t s = static_cast<size_t>(slot) + 1; s < map.applied.size() && map.applied[s].leader == slot; ++s)
            members.push_back(static_cast<int>(s));
        const scheduling::AppliedAnswer& a = map.applied[static_cast<size_t>(slot)];
        cmMachineGroup* g = a.group;
        if (!g) return members.empty();
        std::vector<int> now;
        bool known = true;
        LOCK_TRACE(lockMachineGroupRead, &g->groupLock(), g);
        const bool pending = g->isPending(a.machine);
        cmMachineGroup::iterator it;
        cmMachine* first = pending ? nullptr : g->getFirstMachine(it);
        for (cmMachine* other = first; other && known; other = g->getNextMachine(it)) {
            if (other == a.machine || other->index_number < 0 || g->isPending(other)) continue;
            const int at = map.slotOf(other, other->index_number);
            known = at >= 0;
            // A member answered before the machine was handled by then.
            if (at > slot) now.push_back(at);
        }
        LOCK_TRACE(unlockMachineGroup, &g->groupLock(), g);
        return known && pending == a.pending && now == members;
    }

    static bool pendingIn(cmMachineGroup* g, cmMachine* m) {
        LOCK_TRACE(lockMachineGroupRead, &g->groupLock(), g);
        const bool pending = g->isPending(m);
        LOCK_TRACE(unlockMachineGroup, &g->groupLock(), g);
        return pending;
    }

    // The machine's answer as a fresh map's build finds it.
    Answer answerOf(cmMachine* m) {
        Answer a;
        a.flags.assign(vectorCount(), false);
        for (size_t i = 0; i < vectorCount(); ++i) step->step_vector[i]->clear(m->index_number);
        float_reached = false;
        a.r = machineCode(m);
        for (size_t i = 0; i < vectorCount(); ++i) a.flags[i] = step->step_vector[i]->test(m->index_number);
        return a;
    }

    // The answer given to the machine of `a`, as apply() gives it (a shared
    // map's shape has no REQUIREMENTS).
    void setAnswer(scheduling::AppliedAnswer& a, const Answer& answer) {
        a.r = answer.r;
        for (size_t i = 0; i < vectorCount(); ++i) {
            if (a.r >= 1 && answer.flags[i])
                step->step_vector[i]->set(a.index);
            else
                step->step_vector[i]->clear(a.index);
        }
    }

    // The entries, counts, first reasons and tasks-met records of the
    // answers, as account() makes them in the order they were given.
    void derive(scheduling::SharedVectorMap& map) const {
        map.entries.clear();
        std::fill(std::begin(map.count), std::end(map.count), 0);
        map.total_tasks = 0;
        map.machine_usable = 0;
        map.undetermined = 0;
        map.first_reasons = "";
        map.tasks_met.clear();
        map.placed_tasks_met.reset();
        map.floating_resolved = false;
        for (size_t slot = 0; slot < map.applied.size(); ++slot) {
            const scheduling::AppliedAnswer& a = map.applied[slot];
            map.entries.set(a.index, a.group_index, a.r);
            if (static_cast<size_t>(a.leader) == slot && a.floating_resolved) map.floating_resolved = true;
            if (a.r < 0) {
                if (++map.count[-a.r] == 1) map.first_reasons += firstReasonText(a.r, a.machine->name.data());
                if (a.r == -8) ++map.undetermined;
            }
            if (a.r > 0) {
                map.total_tasks += a.r;
                ++map.machine_usable;
                map.tasks_met.emplace_back(a.machine, a.r);
            }
        }
    }

    // The machine's answer as this build gave it, for the map it records;
    // `leader` the slot of the evaluated machine whose answer it took, -1
    // when it was evaluated. Answers the machine's slot. Under the
    // machine's lock.
    int noteApplied(cmMachine* m, int r, int leader, bool pending) {
        if (!recording) return -1;
        scheduling::AppliedAnswer a;
        const int slot = static_cast<int>(recording->applied.size());
        a.machine = m;
        a.index = m->index_number;
        a.r = r;
        a.leader = leader < 0 ? slot : leader;
        a.group = m->getMachineGroup();
        a.pending = pending;
        a.group_index = m->machine_group_index();
        a.floating_resolved = leader < 0 && float_reached;
        recording->addApplied(a);
        return slot;
    }

    // ---- machines ----

    // The path's machines in its order, walked as the copy of the path's
    // present state (the caller holds the path, as the cycle does): most
    // machines of a waiting step's walk were handled as members of an
    // earlier machine's group, and passing them over costs no tree step.
    void evaluateMachines(SchedulingServices::MachinePath& path) {
        handled = BitVector(bits, 0);
        const scheduling::MachineOrder order = scheduling::path_order(path);
        for (cmMachine* m : *order) {
            if (m->index_number < 0 || handled.test(m->index_number)) continue;
            visit(m);
        }
        // The entries are written afresh each build, so that a group's
        // answer is the one its members give now and only those that differ
        // from it are exceptions.
        step->max_machine_tasks = std::move(entries);
    }

    void visit(cmMachine* m) {
        evaluation_lines = dprintf_flag_is_set(kEvaluationTrace);
        LOCK_TRACE(lockMachineRead, m->machine_lock(), m->name.data());
        if (evaluation_lines) dprintfx(kLooking, "create_vector_map is looking at machine %s.\n", m->name.data());
        const int stored = step->max_machine_tasks.get(m->index_number, m->machine_group_index());
        if (!vectors_new && m->domain_changed < step->map_create_time && step->recreate_step_vector == 0 &&
            stored != 0) {
            handled.set(m->index_number);
            entries.set(m->index_number, m->machine_group_index(), stored);
            account(m, stored, false);
            LOCK_TRACE(unlockMachine, m->machine_lock(), m->name.data());
            return;
        }
        Answer answer = evaluate(m);
        if (membersReadUnderGroupLock()) {
            applyUnderGroupLock(m, answer);
            LOCK_TRACE(unlockMachine, m->machine_lock(), m->name.data());
            return;
        }
        bool pending = false;
        std::vector<cmMachine*> members = receivers(m, pending);
        const int leader = noteApplied(m, apply(m, answer), -1, pending);
        LOCK_TRACE(unlockMachine, m->machine_lock(), m->name.data());
        for (cmMachine* other : members) {
            LOCK_TRACE(lockMachineRead, other->machine_lock(), other->name.data());
            noteApplied(other, apply(other, answer), leader, false);
            LOCK_TRACE(unlockMachine, other->machine_lock(), other->name.data());
            other->rel_ref(kBroadcastLabel);
        }
        if (dprintf_flag_is_set(kDump))
            for (size_t i = 0; i < vectorCount(); ++i)
                dprintfx(kDump, "after broadcast, stepVecror[%d]: %s\n", static_cast<int>(i),
                         step->step_vector[i]->output_vector().data());
    }

    // The other members of the machine's group that take its answer, each
    // with a reference; read under the group's shared lock (the pending
    // marks of all members share words, which a regrouping of another
    // member writes under the group's lock).
    // `pending` tells whether the machine is pending in its group.
    std::vector<cmMachine*> receivers(cmMachine* m, bool& pending) {
        std::vector<cmMachine*> members;
        cmMachineGroup* g = m->getMachineGroup();
        // A host list names machines one by one: a member's answer is its own.
        if (!g || !step->host_list.empty()) return members;
        g->get_ref(kBroadcastLabel);
        LOCK_TRACE(lockMachineGroupRead, &g->groupLock(), g);
        pending = collectReceivers(g, m, members, true);
        LOCK_TRACE(unlockMachineGroup, &g->groupLock(), g);
        g->rel_ref(kBroadcastLabel);
        return members;
    }

    // The members of `g` other than `m` that take m's answer, in the
    // group's order, into `members`, each marked handled (and with
    // `referenced`, given a reference). Answers whether m is pending in its
    // group (then none takes its answer). Under the group's shared lock.
    bool collectReceivers(cmMachineGroup* g, cmMachine* m, std::vector<cmMachine*>& members, bool referenced) {
        const int permitted = m->get_reservation_permitted();
        cmMachineGroup::iterator it;
        const bool pending = g->isPending(m);
        cmMachine* first = pending ? nullptr : g->getFirstMachine(it);
        for (cmMachine* other = first; other; other = g->getNextMachine(it)) {
            if (other == m || other->index_number < 0 || g->isPending(other) || handled.test(other->index_number))
                continue;
            if (step->isContainerStep() && other->get_reservation_permitted() != permitted) continue;
            if (evaluation_lines) dprintfx(kMap, "broadcast map result to machine %s\n", other->name.data());
            handled.set(other->index_number);
            if (referenced) other->get_ref(kBroadcastLabel);
            members.push_back(other);
        }
        return pending;
    }

    // Whether the members of an evaluated machine's group may take its
    // answer under the group's shared lock alone, with no lock or reference
    // of their own. What taking the answer reads of a member is its number
    // (never changes), its group and the group's index (changed only under
    // the group's write lock, which the regrouping takes to let a member
    // go) and its name (the daemon never renames a machine); the group
    // keeps a reference on each member while it is one, and lets it go only
    // under its write lock. So while the shared lock is held, the member
    // reads as it would under its own lock. REQUIREMENTS read the member's
    // own state, so a text makes each member be read under its lock; and
    // while the log selects the lines of an evaluation (the lock and
    // reference lines among them) each member is taken as before, so that
    // the log reads the same.
    bool membersReadUnderGroupLock() const { return requirements_text.length() == 0 && !evaluation_lines; }

    // The evaluated machine's answer given to it and to the members of its
    // group that take it, all under the group's shared lock, with the
    // members' tasks-met records made at once after the machine's own, in
    // the order single records would come. Under the machine's lock.
    void applyUnderGroupLock(cmMachine* m, Answer& answer) {
        cmMachineGroup* g = m->getMachineGroup();
        if (!g || !step->host_list.empty()) {
            noteApplied(m, apply(m, answer), -1, false);
            return;
        }
        g->get_ref(kBroadcastLabel);
        LOCK_TRACE(lockMachineGroupRead, &g->groupLock(), g);
        members_scratch.clear();
        const bool pending = collectReceivers(g, m, members_scratch, false);
        const int leader = noteApplied(m, apply(m, answer), -1, pending);
        tasks_met_scratch.clear();
        for (cmMachine* other : members_scratch)
            noteApplied(other, apply(other, answer, &tasks_met_scratch), leader, false);
        StepScheduleResult::storeMachinesTasksMet(tasks_met_scratch, answer.r);
        LOCK_TRACE(unlockMachineGroup, &g->groupLock(), g);
        g->rel_ref(kBroadcastLabel);
    }

    Answer evaluate(cmMachine* m) {
        Answer a;
        a.flags.assign(vectorCount(), false);
        float_reached = false;
        if (m->domain_changed >= step->map_create_time) {
            for (size_t i = 0; i < vectorCount(); ++i) step->step_vector[i]->clear(m->index_number);
            if (geometry) setQualified(m, -1);
        }
        a.r = machineCode(m);
        for (size_t i = 0; i < vectorCount(); ++i) a.flags[i] = step->step_vector[i]->test(m->index_number);
        a.seq = geometry ? qualified(m) : -1;
        if (!dprintf_flag_is_set(kDump)) return a;
        dprintfx(kDump, "broadcast attr max_machine_tasks   = %d\n", a.r);
        dprintfx(kDump, "broadcast attr taskGeoSeq          = %d\n", a.seq);
        for (size_t i = 0; i < vectorCount(); ++i) {
            dprintfx(kDump, "broadcast attr stepVectorFlags[%d]  = %c\n", static_cast<int>(i), a.flags[i] ? 'T' : 'F');
            dprintfx(kDump, "before broadcast, stepVecror[%d]: %s\n", static_cast<int>(i),
                     step->step_vector[i]->output_vector().data());
        }
        return a;
    }

    // Sub-steps 4 to 9 of the machine: its entry, with the bits of the
    // nodes it takes set on the way.
    int machineCode(cmMachine* m) {
        const char* name = m->name.data();
        if (step->isContainerStep() && !m->get_reservation_permitted()) {
            dprintfx(kPermit, "create_vector_map:the machine %s is not permit reservation\n", name);
            return 0;
        }
        RunClassRec* rc = runClassOf(m, step);
        if (!rc) return -1;
        dprintfx(kMap, "create_vector_map: pass runclass check\n");
        RunPolicy* policy = m->getRunPolicy();
        const string mode = policy ? policy->machine_mode : string("general");
        dprintfx(kMap, "create_vector_map: machine %s mode is %s\n", name, mode.data());
        if ((step->interactive() && mode == "batch") || (!step->interactive() && mode == "interactive")) return -2;
        dprintfx(kMap, "create_vector_map: pass machine mode check\n");
        const int float_slots = floatSlots(m);
        if (float_slots < min_tasks_per_machine) return -3;
        const bool dstg = step->class_rec && step->class_rec->data_stage;
        int max_starters = policy ? (dstg ? policy->dstg_max_starters : policy->max_starters) : kNoLimit;
        if (max_starters < 0) max_starters = kNoLimit;
        if (min_tasks_per_machine > rc->max_count) return -5;
        dprintfx(kAR, "AR: %s: machine_max_starters = %d, initiators for job class %s = %d\n", name, max_starters,
                 className(step), rc->max_count);
        const int limit = std::min({float_slots, rc->max_count, max_starters});
        return nodesCode(m, limit);
    }

    int floatSlots(cmMachine* m) {
        Node* first = nodes.empty() ? nullptr : nodes.front();
        if (!first) return kNoLimit;
        float_reached = true;
        if (recording) recording->floating_resolved = true;
        scheduling::initialize_resource_req_state(first);
        scheduling::FloatingReservation held(step, kDoCreate);
        if (CvResourceList* reserved = held.resources()) {
            dprintfx(kFloating, "%s: Checking reservation floating resources \n", kDoCreate);
            const int in_reservation = static_cast<int>(
                std::min(idealTasks(*reserved, first), static_cast<long>(kNoLimit)));
            if (in_reservation < min_tasks_per_machine) return in_reservation;
            dprintfx(kFloating, "%s: Checking cluster resources after reservation resources.\n", kDoCreate);
            // The reservation's share bounds the machine's figure as the
            // cluster's does.
            return std::min(in_reservation, idealFloatingSlots(m, first, reserved));
        }
        dprintfx(kFloating, "%s: Checking cluster resources \n", kDoCreate);
        return idealFloatingSlots(m, first);
    }

    int nodesCode(cmMachine* m, int limit) {
        const bool rset_checked = m->get_rset_support_type_const() != RSET_NONE || needsRSet(step);
        // The resource-set check may store results of its own for the machine.
        rset_checked_somewhere = rset_checked_somewhere || rset_checked;
        int max_adapter_tasks = 0;
        int max_mcm_tasks = 0;
        int code = 0;
        const size_t count = nodes.size();
        for (size_t k = 0; k < count; ++k) {
            const size_t n = geometry && k < step->task_ordering.size() ? static_cast<size_t>(step->task_ordering[k]) : k;
            if (n >= count) continue;
            Node* node = nodes[n];
            const bool last = k + 1 == count;
            if (!hostListNames(node, m)) continue;
            if (node->initiatorCount(0) > limit) continue;
            dprintfx(kMap, "passed checking max count,consumable resource and MAX_STARTERS\n");
            max_mcm_tasks = kNoLimit;
            if (rset_checked) {
                auto* alloc = new Machine_Allocation;
                alloc->cm_machine = m;
                const int rc = scheduler.check_rset_usage(node, alloc, CvAdapter::IDEAL, max_mcm_tasks);
                delete alloc;
                if (rc != 0) {
                    if (last) code = -6;
                    if (rc == -2) break;
                    continue;
                }
            }
            if (needsSniAffinity(step)) {
                max_adapter_tasks = max_mcm_tasks;
            } else {
                auto* alloc = new Machine_Allocation;
                alloc->cm_machine = m;
                max_adapter_tasks = scheduler.check_adapter_usage(step, node, alloc, adapter_reqs, CvAdapter::IDEAL, 2);
                delete alloc;
            }
            if (max_adapter_tasks == 0) {
                if (last) code = -7;
                continue;
            }
            dprintfx(kMap, "%s AFNT: Pass MCM check, max_adapter_tasks=%d\n", id, max_adapter_tasks);
            max_adapter_tasks = timesInitiators(max_adapter_tasks, node);
            max_mcm_tasks = timesInitiators(max_mcm_tasks, node);
            dprintfx(kAR, "AR: Pass adapter check, max_adapter_tasks=%d\n", max_adapter_tasks);
            if (geometry) {
                step->step_vector[0]->set(m->index_number);
                setQualified(m, static_cast<int>(k));
                dprintfx(kMap, "Step %s seq = %d, n = %d, machine index = %d\n", id, static_cast<int>(k),
                         static_cast<int>(n), m->index_number);
                break;
            }
            step->step_vector[n]->set(m->index_number);
        }
        if (code != 0) return code;
        const int capped = std::min(max_adapter_tasks, limit);
        if (step->rsetReq().rsetType == RSET_NONE && !asksCoreAffinity(step)) return capped;
        return std::min(capped, max_mcm_tasks);
    }

    // A step with a host list places each node only on the machine its
    // entry names.
    bool hostListNames(Node* node, cmMachine* m) const {
        if (step->host_list.empty()) return true;
        const int entry = node->hostListIndex();
        return entry >= 0 && static_cast<size_t>(entry) < step->host_list.size() &&
               step->host_list[static_cast<size_t>(entry)] == m->name;
    }

    static int timesInitiators(int tasks, Node* node) {
        const long product = static_cast<long>(tasks) * node->initiatorCount(0);
        return product < 0 || product > kNoLimit ? kNoLimit : static_cast<int>(product);
    }

    // ---- results ----

    // Answers the machine's entry. With `met`, a tasks-met record of the
    // machine is left to the caller: the machine is added to `met` instead.
    int apply(cmMachine* m, Answer& answer, std::vector<cmMachine*>* met = nullptr) {
        handled.set(m->index_number);
        int r = answer.r;
        if (r >= 1) {
            const int req = requirementsOf(m, answer);
            if (req != 0) r = req;
        }
        entries.set(m->index_number, m->machine_group_index(), r);
        if (geometry) {
            if (r >= 1 && answer.flags[0])
                step->step_vector[0]->set(m->index_number);
            else
                step->step_vector[0]->clear(m->index_number);
            setQualified(m, r >= 1 ? answer.seq : -1);
        } else {
            for (size_t i = 0; i < vectorCount(); ++i) {
                if (r >= 1 && answer.flags[i])
                    step->step_vector[i]->set(m->index_number);
                else
                    step->step_vector[i]->clear(m->index_number);
            }
        }
        account(m, r, true, met);
        return r;
    }

    // The machine's REQUIREMENTS answer; a member of a group takes the
    // evaluated machine's when the text names only what the group holds
    // equal, with the trace its own evaluation writes.
    int requirementsOf(cmMachine* m, Answer& answer) {
        if (requirements_text.length() == 0) return 0;
        if (requirements_shared && answer.requirements != 1 && m->getMachineGroup()) {
            dprintfx(D_SCHED, "requirement str REQUIREMENTS = (%s) \n", requirements_text.data());
            return answer.requirements;
        }
        ++requirements_evaluations;
        const int req = m->checkStepRequirements(step);
        if (requirements_shared && m->getMachineGroup()) answer.requirements = req;
        return req;
    }

    // The counts and first reasons of a machine's entry; `evaluated` when
    // this build evaluated it (or received its group's evaluation). With
    // `met`, the machine's tasks-met record is left to the caller.
    void account(cmMachine* m, int r, bool evaluated, std::vector<cmMachine*>* met = nullptr) {
        const char* name = m->name.data();
        if (r < 0) {
            ++count[-r];
            if (count[-r] == 1) firstReason(r, name);
            if (r == -9) dprintfx(kMap, "\tRequirements fails for step %s\n on machine %s\n", id, name);
            if (r == -8) {
                dprintfx(kMap, "\tRequirements cannot yet be determined for step %s on machine %s\n", id, name);
                ++undetermined;
            }
        }
        if (r > 0) {
            total_tasks += r;
            step->machine_usable += 1;
            if (evaluated) {
                if (evaluation_lines) dprintfx(kAR, "AR: cm_step->max_machine_tasks[%d] = %d\n", m->index_number, r);
                if (met)
                    met->push_back(m);
                else
                    StepScheduleResult::storeMachineTasksMet(*m, r);
            }
        }
    }

    void firstReason(int code, const char* name) { step->static_reasons += firstReasonText(code, name); }

    string firstReasonText(int code, const char* name) const {
        string text;
        if (code == -2) {
            text.sprintf(step->interactive() ? "Machine %s cannot run a interactive job.\n"
                                               : "Machine %s cannot run a batch job.\n",
                         name);
        } else {
            for (const Category& c : kCategories)
                if (c.code == code) text.sprintf(c.first_reason, name, className(step));
        }
        return text;
    }

    void summary() {
        std::string& r = reasons_scratch;
        r.clear();
        for (const Category& c : kCategories) {
            const int n = count[-c.code];
            if (n != 0) summaryLine(r, c, n);
        }
        if (step->machine_usable > 0)
            usableReason(r, static_cast<int>(std::min<long>(total_tasks, step->max_cluster_tasks)));
        else
            r += "No machine can be used to run this job step.\n";
        step->static_reasons += r.c_str();
    }

    // The category's line of the summary for `n` machines.
    void summaryLine(std::string& r, const Category& c, int n) const {
        append_decimal(r, n);
        r += " machine";
        if (c.does_form)
            r += n == 1 ? " does" : "s do";
        else if (n != 1)
            r += 's';
        if (c.code == -2) {
            r += step->interactive() ? " cannot run a interactive job.\n" : " cannot run a batch job.\n";
            return;
        }
        r += c.summary;
        if (!c.names_class) return;
        r += className(step);
        r += ".\n";
    }

    void dumps() {
        for (size_t i = 0; i < vectorCount() && i < step->step_vector.size(); ++i) {
            BitVector* v = step->step_vector[i];
            if (!v) continue;
            if (dprintf_flag_is_set(kAR))
                dprintfx(kAR, "AR: Step %s vector[%d]: %s\n", id, static_cast<int>(i), v->output_vector().data());
            if (step->cycleRecords().preRASMsg && v->anySet())
                step->cycleRecords().preRASMsg->appendDetail(">:Node %d Machines %s", static_cast<int>(i),
                                              v->output_short_vector().data());
        }
        if (geometry && dprintf_flag_is_set(kGeometry)) {
            string line;
            line.sprintf("Step %s node_qualified array: ", id);
            for (int i = 0; i < machine_number; ++i) {
                string one;
                const int q = static_cast<size_t>(i) < step->node_qualified.size() ? step->node_qualified[i] : -1;
                one.sprintf(i + 1 == machine_number ? "%d \n" : "%d ", q);
                line += one;
            }
            dprintfx(kGeometry, "%s", line.data());
        }
        if (geometry && step->cycleRecords().preRASMsg) {
            step->cycleRecords().preRASMsg->appendDetail(">:Task Geometry");
            for (size_t i = 0; i < step->node_qualified.size(); ++i) {
                if (step->node_qualified[i] == -1) continue;
                if (i == 0)
                    step->cycleRecords().preRASMsg->appendDetail(">>:Machine");
                else
                    step->cycleRecords().preRASMsg->appendDetail(" %d", static_cast<int>(i));
            }
        }
        dprintfx(kMap, "step machine_usable = %d\n", step->machine_usable);
        dprintfx(kMap, "step %s REQUIREMENTS evaluated on %d machines\n", id, requirements_evaluations);
        dprintfx(kMap, "step %s static_reasons:\n%s\n", id, step->static_reasons.data());
        if (step->recreate_step_vector > 0) {
            step->recreate_step_vector = 0;
            dprintfx(kMap, "Resetting recreate_step_vector to 0\n");
        }
    }

    Scheduler& scheduler;
    cmStep* step;
    const char* id;
    int& bits;
    const bool geometry;
    std::vector<Node*> nodes;
    std::vector<CvNetworkUsage*> adapter_reqs;
    string requirements_text;
    bool requirements_shared = false;
    int requirements_evaluations = 0;
    int machine_number = 0;
    bool vectors_new = false;
    int min_tasks_per_machine = 0;
    BitVector handled;
    // The entries of this build; the step's are read for the reuse.
    MachineTaskMap entries;
    int count[10] = {};
    long total_tasks = 0;
    int undetermined = 0;
    // The map shared by the steps of this one's shape: the shape, the stamp
    // it is valid under, and the record this build is making of its own.
    std::string shape;
    scheduling::VectorMapStamp stamp;
    std::shared_ptr<scheduling::SharedVectorMap> recording;
    int reasons_before = 0;
    bool rset_checked_somewhere = false;
    // The content of the step's map when the build began, and of the map it
    // leaves (0: not known); whether the map recorded is the step's own
    // refreshed, the groups' membership changes when the walk began, and
    // what a fresh map's walk read besides the step.
    uint64_t held_content = 0;
    uint64_t content = 0;
    bool own_recording = false;
    uint64_t groups_at_start = 0;
    std::string recording_inputs;
    // A node's vector was made afresh for this build, the others kept.
    bool vectors_filled = false;
    // The last machine evaluated reset the first node's resource states.
    bool float_reached = false;
    // Whether the log selected a line of the evaluation when the machine
    // now visited was met; without, the lines written per machine (the
    // visit's, a member's) are not asked for (they would print nothing).
    bool evaluation_lines = true;
    // Where the reasons' lines are composed before they join the step's.
    std::string reasons_scratch;
    // Scratch of applyUnderGroupLock, kept for every machine of the build.
    std::vector<cmMachine*> members_scratch;
    std::vector<cmMachine*> tasks_met_scratch;
};

bool rasDataPoints() {
    RASModule* ras = RASModule::getDefRASModule();
    return ras && ras->isEnabledDP();
}

string rasText(const string& reasons) {
    string out;
    for (const char* p = reasons.data(); *p; ++p) {
        if (*p == '\n')
            out += ">:";
        else
            out += string(p, 1);
    }
    return out.length() >= 2 ? string(out.data(), out.length() - 2) : out;
}

// Ends the step's RAS message of the build: the reasons as raw data, the
// subject noted in the step, the message queued and destroyed. Answers the
// subject.
string finishRas(cmStep* step) {
    RASMsg* msg = step->cycleRecords().preRASMsg;
    if (!msg) return string("");
    if (step->static_reasons.length() > 0) msg->appendRawData(">:%s", rasText(step->static_reasons).data());
    const char* subject = msg->fields().subject ? msg->fields().subject : "";
    step->cycleRecordsForWrite()._extraPreRASMsg = ">:";
    step->cycleRecordsForWrite()._extraPreRASMsg += subject;
    const string extra = step->cycleRecords()._extraPreRASMsg;
    if (RASModule* ras = RASModule::getDefRASModule()) ras->printMsg(msg, __PRETTY_FUNCTION__, __LINE__);
    delete msg;
    step->cycleRecordsForWrite().preRASMsg = nullptr;
    return extra;
}

void startRas(cmStep* step, const char* subject_format) {
    SchedulingServices* daemon = SchedulingServices::current();
    delete step->cycleRecords().preRASMsg;
    step->cycleRecordsForWrite().preRASMsg = new RASMsg(RAS_INFO);
    step->cycleRecords().preRASMsg->setJobStepID("%s", step->id().data());
    step->cycleRecords().preRASMsg->setSubject(subject_format, daemon ? daemon->cycleNumber() : 0, step->id().data());
}

}  // namespace

int scheduling::machine_tasks(cmStep* step, cmMachine* m) {
    return step->max_machine_tasks.get(m->index_number, m->machine_group_index());
}

bool Scheduler::vector_map_stale(cmStep* cm_step, int machine_number) const {
    return cm_step->MachineNumber < machine_number || cm_step->recreate_step_vector > 0 ||
           cm_step->map_create_time <= domain_changed.load();
}

void Scheduler::create_vector_map(cmStep* cm_step, int whatfor) {
    if (!cm_step->stepVars().coschedule()) {
        if (rasDataPoints()) startRas(cm_step, "cycle %d step %s resource check in ideal spaces");
        do_create_vector_map(cm_step, whatfor);
        if (rasDataPoints()) finishRas(cm_step);
        return;
    }
    cmJob* job = cm_step->cm_job;
    if (!job) {
        do_create_vector_map(cm_step, whatfor);
        return;
    }
    string gathered;
    UiLink<JobStep>* link = nullptr;
    for (cmStep* s = job->getFirstCoscheduleStep(link); s; s = job->getNextCoscheduleStep(link)) {
        if (s == cm_step)
            s->lockPromote();
        else
            s->lock();
        if (rasDataPoints() && whatfor != 1) startRas(s, "cycle %d coschedule step %s resource check in ideal spaces");
        do_create_vector_map(s, whatfor);
        if (s == cm_step)
            s->lockDemote();
        else
            s->unlock();
        if (rasDataPoints() && s->cycleRecords().preRASMsg) gathered += finishRas(s);
    }
    if (gathered.length() > 0)
        cm_step->cycleRecordsForWrite()._extraPreRASMsg = gathered;
    else
        cm_step->clearCycleText(&cmStep::CycleRecords::_extraPreRASMsg);
}

void Scheduler::do_create_vector_map(cmStep* cm_step, int) {
    dprintfx(kEntry, "do_create_vector_map: Entered\n");
    dprintfx(kAR, "AR: Create_vector_map is called for step %s\n", cm_step->id().data());
    VectorMapBuild(*this, cm_step, NumberOfBits).run();
    dprintfx(kEntry, "do_create_vector_map: Exiting(%d)\n", __LINE__);
}
