// The per-thread collector of refusals for the step being placed.
#include "StepScheduleResult.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "cmMachine.h"
#include "config/MachineRenames.h"
#include "steps/cmStep.h"
#include "util/Printer.h"

namespace {
// Room kept past a pass's records for the step-wide records the attempt
// adds after it (a global limit's, the attempt's own), so that they do not
// move the thousands of machine records the pass made.
constexpr size_t kStepWideRoom = 16;

thread_local StepScheduleResult* current_result = nullptr;
// The decision's record while it is open; installed as current_result.
thread_local std::unique_ptr<StepScheduleResult> open_decision;
}

StepScheduleResult::Scope::Scope(StepScheduleResult& r) : previous_(current_result) { current_result = &r; }
StepScheduleResult::Scope::~Scope() { current_result = previous_; }

StepScheduleResult::Recording& StepScheduleResult::recording() {
    if (!recording_) recording_ = std::make_unique<Recording>();
    return *recording_;
}

int StepScheduleResult::intern(std::string_view text) {
    Recording& r = recording();
    if (auto it = r.text_ids.find(text); it != r.text_ids.end()) return it->second;
    const int id = static_cast<int>(r.texts.size());
    r.texts.push_back(std::make_unique<const std::string>(text));
    r.text_ids.emplace(*r.texts.back(), id);
    return id;
}

// The block: this header, the runs, the end of each text (an offset into
// the characters, which follow), the characters. The runs come first, so
// they stay aligned as the header is.
class StepScheduleResult::Packed {
public:
    // Records of machines with consecutive name ids, one id and one text:
    // `count` records from the name `machine` on. A step-wide record is a run
    // of one.
    struct Run {
        int machine;
        uint32_t count;
        int id;
        int text;
    };

    // The block of the recording, made to its size.
    static Packed* make(const Recording& from);

    // The records as runs, after `runs`: a machine record takes in the
    // records after it of the next name ids with its id and text; a
    // step-wide record is a run of its own (no name id follows kStepWide's).
    // (A record added after given ones starts a run of its own: the records
    // read the same either way.)
    static void appendRuns(const std::vector<Record>& records, std::vector<Run>& runs) {
        const Record* r = records.data();
        const Record* const end = r + records.size();
        while (r != end) {
            const Record first = *r++;
            uint32_t count = 1;
            if (first.machine != kStepWide) {
                const uint64_t same = idAndText(first);
                while (r != end && r->machine == first.machine + static_cast<int>(count) && idAndText(*r) == same) {
                    ++r;
                    ++count;
                }
            }
            runs.push_back({first.machine, count, first.id, first.text});
        }
    }

    size_t size() const {
        size_t records = 0;
        for (size_t i = 0; i < runs_; ++i) records += runs()[i].count;
        return records;
    }
    size_t runCount() const { return runs_; }
    const Run& run(size_t i) const { return runs()[i]; }
    std::string_view text(int id) const {
        const auto i = static_cast<size_t>(id);
        const uint32_t begin = i == 0 ? 0 : textEnds()[i - 1];
        return {chars() + begin, textEnds()[i] - begin};
    }

private:
    Packed(uint32_t runs, uint32_t texts) : runs_(runs), texts_(texts) {}

    // A record's id and text as one word, compared at once.
    static uint64_t idAndText(const Record& r) {
        static_assert(offsetof(Record, text) == offsetof(Record, id) + sizeof(int), "the id and the text are one word");
        uint64_t word;
        std::memcpy(&word, &r.id, sizeof word);
        return word;
    }
    Run* runs() { return reinterpret_cast<Run*>(this + 1); }
    const Run* runs() const { return reinterpret_cast<const Run*>(this + 1); }
    uint32_t* textEnds() { return reinterpret_cast<uint32_t*>(runs() + runs_); }
    const uint32_t* textEnds() const { return reinterpret_cast<const uint32_t*>(runs() + runs_); }
    char* chars() { return reinterpret_cast<char*>(textEnds() + texts_); }
    const char* chars() const { return reinterpret_cast<const char*>(textEnds() + texts_); }

    uint32_t runs_;
    uint32_t texts_;
};

void StepScheduleResult::FreePacked::operator()(Packed* p) const { ::operator delete(p); }

// One list's tasks-met records as placing them into an empty result left
// them, with the runs a hand-over packs them as. Only read once made.
class StepScheduleResult::PlacedTasksMet {
public:
    std::shared_ptr<MachineNameTable> names;
    uint64_t renames = 0;  // machine_renames::count() before the names were read
    std::vector<std::string> texts;  // by text id
    std::vector<int> figure_texts;
    std::vector<Record> records;
    // Per name id, one past the place of its record in `records`, or 0: the
    // tasks-met places a taker's placing() starts from.
    std::vector<int> places;
    std::vector<Packed::Run> runs;
};

StepScheduleResult::Packed* StepScheduleResult::Packed::make(const Recording& from) {
    static_assert(sizeof(Packed) % alignof(Run) == 0, "the runs follow the header aligned");
    // The runs are found once, into scratch that serves every hand-over
    // on the thread, and copied into the block made to their size.
    static thread_local std::vector<Run> runs;
    runs.clear();
    if (from.given) runs.assign(from.given->runs.begin(), from.given->runs.end());
    appendRuns(from.records, runs);
    size_t chars = 0;
    for (const auto& t : from.texts) chars += t->size();
    const size_t texts = from.texts.size();
    void* block = ::operator new(sizeof(Packed) + runs.size() * sizeof(Run) + texts * sizeof(uint32_t) + chars);
    auto* p = new (block) Packed(static_cast<uint32_t>(runs.size()), static_cast<uint32_t>(texts));
    std::uninitialized_copy(runs.begin(), runs.end(), p->runs());
    uint32_t end = 0;
    for (size_t i = 0; i < texts; ++i) {
        const std::string& t = *from.texts[i];
        std::memcpy(p->chars() + end, t.data(), t.size());
        end += static_cast<uint32_t>(t.size());
        p->textEnds()[i] = end;
    }
    return p;
}

void StepScheduleResult::settle() {
    if (!recording_) return;
    packed_.reset(Packed::make(*recording_));
    recording_.reset();
}

inline MachineNameTable& StepScheduleResult::names() {
    if (!names_) names_ = MachineNameTable::ofThisThread();
    return *names_;
}

void StepScheduleResult::add(int machine, int id, std::string_view text) {
    const int t = intern(text);
    recording().records.push_back({machine, id, t});
}

int StepScheduleResult::figureText(int tasks) {
    if (tasks < 0 || tasks >= kKeptFigures) return intern(std::to_string(tasks));
    std::vector<int>& figures = recording().figure_texts;
    if (figures.size() <= static_cast<size_t>(tasks)) figures.resize(static_cast<size_t>(tasks) + 1, -1);
    int& id = figures[static_cast<size_t>(tasks)];
    if (id < 0) id = intern(std::to_string(tasks));
    return id;
}

void StepScheduleResult::growTasksMet(Recording& r, size_t slot) {
    // Every id the names gave out so far at once: a pass records machines
    // by increasing id, and growing by one each time fills on every record.
    r.tasks_met.resize(std::max(slot + 1, names().size()));
}

[[gnu::always_inline]] inline void StepScheduleResult::placeTasksMet(Recording& r, MachineNameTable::Name m, int text) {
    const auto slot = static_cast<size_t>(m.id);
    if (r.tasks_met.size() <= slot) growTasksMet(r, slot);
    int& record = r.tasks_met[slot];
    if (record > 0) {
        r.records[static_cast<size_t>(record - 1)].text = text;
        return;
    }
    r.records.push_back({m.id, TASKS_MET, text});
    record = static_cast<int>(r.records.size());
}

void StepScheduleResult::placeTasksMetOf(Recording& r, const std::vector<int>& ids,
                                         const std::vector<std::pair<cmMachine*, int>>& met) {
    int* const places = r.tasks_met.data();
    // Room for a new record of every machine, written in place and cut to
    // those made at the end.
    std::vector<Record>& records = r.records;
    size_t made = records.size();
    records.resize(made + ids.size());
    Record* const first = records.data();
    // Runs of one figure are common (whole machines of one size): its text
    // is found once per run.
    int last_tasks = 0;
    int text = -1;
    for (size_t i = 0; i < ids.size(); ++i) {
        const int tasks = met[i].second;
        if (text < 0 || tasks != last_tasks) {
            text = figureText(tasks);
            last_tasks = tasks;
        }
        int& place = places[ids[i]];
        if (place > 0) {
            first[place - 1].text = text;
            continue;
        }
        first[made] = {ids[i], TASKS_MET, text};
        place = static_cast<int>(++made);
    }
    records.resize(made);
}

void StepScheduleResult::tasksMet(MachineNameTable::Name m, int tasks) {
    const int text = figureText(tasks);
    placeTasksMet(placing(), m, text);
}

[[gnu::always_inline]] inline bool StepScheduleResult::replaceTasksMet(int machine, int tasks) {
    Recording* r = recording_.get();
    if (!r || r->given) return false;
    const auto figure = static_cast<size_t>(tasks);
    if (figure >= r->figure_texts.size()) return false;  // a negative figure too
    const int text = r->figure_texts[figure];
    const auto slot = static_cast<size_t>(machine);
    if (text < 0 || slot >= r->tasks_met.size()) return false;
    const int record = r->tasks_met[slot];
    if (record <= 0) return false;
    r->records[static_cast<size_t>(record - 1)].text = text;
    return true;
}

bool StepScheduleResult::recordsNothing() const {
    return !recording_ || (recording_->records.empty() && recording_->texts.empty() && !recording_->given);
}

StepScheduleResult::Recording& StepScheduleResult::placing() {
    Recording& r = recording();
    if (!r.given) return r;
    // The given records come first, each in the place placing it made, and
    // those added since after them; the places are copied as the given
    // records' placing left them (the names may have grown since).
    const std::vector<Record>& given = r.given->records;
    std::vector<Record> records;
    records.reserve(given.size() + r.records.size() + kStepWideRoom);
    records.insert(records.end(), given.begin(), given.end());
    records.insert(records.end(), r.records.begin(), r.records.end());
    r.records = std::move(records);
    r.tasks_met = r.given->places;
    if (r.tasks_met.size() < names().size()) r.tasks_met.resize(names().size());
    r.given.reset();
    return r;
}

void StepScheduleResult::takeGiven(std::shared_ptr<const PlacedTasksMet> placed) {
    // Nothing was interned yet, so the texts take the ids they had.
    for (const std::string& text : placed->texts) intern(text);
    Recording& r = recording();
    r.figure_texts = placed->figure_texts;
    r.given = std::move(placed);
}

std::shared_ptr<const StepScheduleResult::PlacedTasksMet> StepScheduleResult::placeToKeep(
    const std::vector<std::pair<cmMachine*, int>>& met) {
    auto placed = std::make_shared<PlacedTasksMet>();
    placed->renames = machine_renames::count();
    placeAll(met);
    const Recording& r = *recording_;
    placed->names = names_;
    for (const auto& text : r.texts) placed->texts.push_back(*text);
    placed->figure_texts = r.figure_texts;
    placed->records = r.records;
    placed->places = r.tasks_met;
    Packed::appendRuns(r.records, placed->runs);
    return placed;
}

const std::string* StepScheduleResult::machineName(int machine) const {
    return machine == kStepWide ? nullptr : names_->nameOf(machine);
}

// Calls visit(machine name or null, id, text) for each record in order,
// from the recording while there is one, else from the packed block.
template <typename Visit>
void StepScheduleResult::forEachRecord(Visit&& visit) const {
    if (recording_) {
        const Texts& texts = recording_->texts;
        auto visitRecord = [&](const Record& r) {
            visit(machineName(r.machine), r.id, std::string_view(*texts[static_cast<size_t>(r.text)]));
        };
        if (recording_->given)
            for (const Record& r : recording_->given->records) visitRecord(r);
        for (const Record& r : recording_->records) visitRecord(r);
    } else if (packed_) {
        for (size_t i = 0; i < packed_->runCount(); ++i) {
            const Packed::Run& run = packed_->run(i);
            const std::string_view text = packed_->text(run.text);
            for (uint32_t k = 0; k < run.count; ++k)
                visit(machineName(run.machine == kStepWide ? kStepWide : run.machine + static_cast<int>(k)), run.id,
                      text);
        }
    }
}

size_t StepScheduleResult::size() const {
    if (recording_) return recording_->records.size() + (recording_->given ? recording_->given->records.size() : 0);
    return packed_ ? packed_->size() : 0;
}

std::vector<StepScheduleResult::MachineResult> StepScheduleResult::results() const {
    std::vector<MachineResult> out;
    out.reserve(size());
    forEachRecord([&out](const std::string* machine, int id, std::string_view text) {
        out.push_back({machine ? *machine : std::string(), id, std::string(text)});
    });
    return out;
}

void StepScheduleResult::storeMachineResult(const char* machine, int id, const char* fmt, ...) {
    char buffer[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);
    dprintfx(D_SCHED, "%s: machine %s: %s", __func__, machine, buffer);
    if (current_result) current_result->add(current_result->names().of(machine).id, id, buffer);
}

namespace {
constexpr size_t kGlobalTextBuffer = 2048;
}

void StepScheduleResult::storeGlobalScheduleResult(int id, const char* fmt, ...) {
    char buffer[kGlobalTextBuffer];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);
    storeGlobalScheduleText(id, buffer);
}

void StepScheduleResult::storeGlobalScheduleText(int id, std::string_view text) {
    if (text.size() >= kGlobalTextBuffer) text = text.substr(0, kGlobalTextBuffer - 1);
    dprintfx(D_SCHED, "storeGlobalScheduleResult: %.*s", static_cast<int>(text.size()), text.data());
    if (current_result) current_result->add(kStepWide, id, text);
}

void StepScheduleResult::storeMachineTasksMet(const char* machine, int tasks) {
    if (current_result) current_result->tasksMet(current_result->names().of(machine), tasks);
}

void StepScheduleResult::storeMachineTasksMet(const cmMachine& machine, int tasks) {
    StepScheduleResult* result = current_result;
    if (!result) return;
    // A walk's usual visit: the machine's short name kept and its record
    // there to replace, found with no call, so that the usual record saves
    // no registers. Every other record, a long name's too, is placed by
    // learnTasksMet(), which asks the same again and does the rest.
    const auto length = static_cast<size_t>(machine.name.length());
    if (const MachineNameTable* names = result->names_.get(); names && length <= MachineNameTable::kShortName) {
        const MachineNameTable::Name* kept = names->keptFor(machine.index_number, machine.name.data(), length);
        if (kept && result->replaceTasksMet(kept->id, tasks)) return;
    }
    result->learnTasksMet(machine, tasks);
}

void StepScheduleResult::learnTasksMet(const cmMachine& machine, int tasks) {
    MachineNameTable& table = names();
    const MachineNameTable::Name* kept =
        table.keptFor(machine.index_number, machine.name.data(), static_cast<size_t>(machine.name.length()));
    if (kept && replaceTasksMet(kept->id, tasks)) return;
    tasksMet(kept ? *kept : table.of(machine), tasks);
}

void StepScheduleResult::reserveRecords(size_t more) {
    std::vector<Record>& records = recording().records;
    const size_t needed = records.size() + more;
    if (records.capacity() < needed) records.reserve(std::max(needed + kStepWideRoom, 2 * records.capacity()));
}

void StepScheduleResult::placeAll(const std::vector<std::pair<cmMachine*, int>>& met) {
    // The names first, all in one call, in the order single records would
    // look them up; the scratch vector serves every call on the thread.
    static thread_local std::vector<int> ids;
    MachineNameTable& table = names();
    table.idsOf(met, ids);
    Recording& r = placing();
    reserveRecords(met.size());
    // Every id is one the names gave out by now.
    if (r.tasks_met.size() < table.size()) growTasksMet(r, 0);
    placeTasksMetOf(r, ids, met);
}

void StepScheduleResult::storeMachinesTasksMet(const std::vector<std::pair<cmMachine*, int>>& met) {
    if (!current_result || met.empty()) return;
    current_result->placeAll(met);
}

void StepScheduleResult::storeMachinesTasksMet(const std::vector<std::pair<cmMachine*, int>>& met,
                                               std::shared_ptr<const PlacedTasksMet>& placed) {
    if (!current_result || met.empty()) return;
    StepScheduleResult& result = *current_result;
    if (!result.recordsNothing()) {
        result.placeAll(met);
        return;
    }
    if (placed && placed->names.get() == &result.names() && placed->renames == machine_renames::count()) {
        result.takeGiven(placed);
        return;
    }
    placed = result.placeToKeep(met);
}

void StepScheduleResult::storeMachinesTasksMet(const std::vector<cmMachine*>& machines, int tasks) {
    if (!current_result || machines.empty()) return;
    StepScheduleResult& result = *current_result;
    Recording& r = result.placing();
    result.reserveRecords(machines.size());
    const int text = result.figureText(tasks);
    MachineNameTable& names = result.names();
    for (cmMachine* m : machines) result.placeTasksMet(r, names.of(*m), text);
}

void StepScheduleResult::setupScheduleResult(cmStep* step) {
    dprintfx(D_SCHED, "%s: a new schedule result for step %s\n", __func__, step->id().data());
    open_decision = std::make_unique<StepScheduleResult>();
    current_result = open_decision.get();
}

bool StepScheduleResult::hasScheduleResult() { return open_decision != nullptr; }

void StepScheduleResult::setSchedulePhase(int phase) {
    if (open_decision) open_decision->phase_ = phase;
}

int StepScheduleResult::schedulePhase() { return open_decision ? open_decision->phase_ : -1; }

void StepScheduleResult::transferScheduleResult(cmStep* step) {
    if (!open_decision) return;
    if (current_result == open_decision.get()) current_result = nullptr;
    open_decision->settle();
    // The record and its count in one block; its records and texts in one
    // more (settle).
    step->schedule_result = std::make_shared<const StepScheduleResult>(std::move(*open_decision));
    open_decision.reset();
}
