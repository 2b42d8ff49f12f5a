// The per-thread collector of refusals for the step being placed.
#include "StepScheduleResult.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "util/Printer.h"

namespace {
thread_local StepScheduleResult* current_result = nullptr;
}

StepScheduleResult::Scope::Scope(StepScheduleResult& r) : previous_(current_result) { current_result = &r; }
StepScheduleResult::Scope::~Scope() { current_result = previous_; }

void StepScheduleResult::storeMachineResult(const char* machine, int id, const char* fmt, ...) {
    char buffer[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);
    dprintfx(D_SCHED, "%s: machine %s: %s", __func__, machine, buffer);
    if (current_result) current_result->results_.push_back({machine, id, buffer});
}

void StepScheduleResult::storeGlobalScheduleResult(int id, const char* fmt, ...) {
    char buffer[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buffer, sizeof buffer, fmt, ap);
    va_end(ap);
    dprintfx(D_SCHED, "%s: %s", __func__, buffer);
    if (current_result) current_result->results_.push_back({std::string(), id, buffer});
}

void StepScheduleResult::storeMachineTasksMet(const char* machine, int tasks) {
    if (!current_result) return;
    const std::string text = std::to_string(tasks);
    for (MachineResult& r : current_result->results_)
        if (r.id == TASKS_MET && r.machine == machine) {
            r.text = text;
            return;
        }
    current_result->results_.push_back({machine, TASKS_MET, text});
}
