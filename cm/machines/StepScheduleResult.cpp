// The per-thread collector of refusals for the step being placed.
#include "StepScheduleResult.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "cmMachine.h"
#include "steps/cmStep.h"
#include "util/Printer.h"

namespace {
thread_local StepScheduleResult* current_result = nullptr;
// The decision's record while it is open; installed as current_result.
thread_local std::unique_ptr<StepScheduleResult> open_decision;
}

StepScheduleResult::Scope::Scope(StepScheduleResult& r) : previous_(current_result) { current_result = &r; }
StepScheduleResult::Scope::~Scope() { current_result = previous_; }

StepScheduleResult::Lookups& StepScheduleResult::lookups() {
    if (!lookups_) lookups_ = std::make_unique<Lookups>();
    return *lookups_;
}

int StepScheduleResult::intern(std::string_view text) {
    auto& ids = lookups().text_ids;
    if (auto it = ids.find(text); it != ids.end()) return it->second;
    const int id = static_cast<int>(texts_.size());
    texts_.push_back(std::make_unique<const std::string>(text));
    ids.emplace(*texts_.back(), id);
    return id;
}

void StepScheduleResult::settle() {
    lookups_.reset();
    texts_.shrink_to_fit();
    records_.shrink_to_fit();
}

MachineNameTable& StepScheduleResult::names() {
    if (!names_) names_ = MachineNameTable::ofThisThread();
    return *names_;
}

void StepScheduleResult::add(const std::string* machine, int id, std::string_view text) {
    records_.push_back({machine, id, intern(text)});
}

int StepScheduleResult::figureText(int tasks) {
    if (tasks < 0 || tasks >= kKeptFigures) return intern(std::to_string(tasks));
    std::vector<int>& figures = lookups().figure_texts;
    if (figures.size() <= static_cast<size_t>(tasks)) figures.resize(static_cast<size_t>(tasks) + 1, -1);
    int& id = figures[static_cast<size_t>(tasks)];
    if (id < 0) id = intern(std::to_string(tasks));
    return id;
}

void StepScheduleResult::tasksMet(MachineNameTable::Name m, int tasks) {
    const auto slot = static_cast<size_t>(m.id);
    std::vector<int>& slots = lookups().tasks_met;
    if (slots.size() <= slot) slots.resize(slot + 1, -1);
    const int text = figureText(tasks);
    int& record = slots[slot];
    if (record >= 0) {
        records_[static_cast<size_t>(record)].text = text;
        return;
    }
    record = static_cast<int>(records_.size());
    records_.push_back({m.text, TASKS_MET, text});
}

std::vector<StepScheduleResult::MachineResult> StepScheduleResult::results() const {
    std::vector<MachineResult> out;
    out.reserve(records_.size());
    for (const Record& r : records_)
        out.push_back({r.machine ? *r.machine : std::string(), r.id, text(r.text)});
    return out;
}

void StepScheduleResult::storeMachineResult(const char* machine, int id, const char* fmt, ...) {
    char buffer[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);
    dprintfx(D_SCHED, "%s: machine %s: %s", __func__, machine, buffer);
    if (current_result) current_result->add(current_result->names().of(machine).text, id, buffer);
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
    if (current_result) current_result->add(nullptr, id, text);
}

void StepScheduleResult::storeMachineTasksMet(const char* machine, int tasks) {
    if (current_result) current_result->tasksMet(current_result->names().of(machine), tasks);
}

void StepScheduleResult::storeMachineTasksMet(const cmMachine& machine, int tasks) {
    if (current_result) current_result->tasksMet(current_result->names().of(machine), tasks);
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
    // The record and its count in one block.
    step->schedule_result = std::make_shared<const StepScheduleResult>(std::move(*open_decision));
    open_decision.reset();
}
