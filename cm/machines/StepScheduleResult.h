#ifndef CM_STEPSCHEDULERESULT_H
#define CM_STEPSCHEDULERESULT_H

#include <string>
#include <vector>

// Why a step does not run, machine by machine: the checks of one scheduling
// pass store a message id and its formatted text for the machine they
// refused. The pass installs a result for the step it places on its own
// thread (Scope); without one, results are only logged.
class StepScheduleResult {
public:
    struct MachineResult {
        std::string machine;
        int id;
        std::string text;
    };

    class Scope {
    public:
        explicit Scope(StepScheduleResult& r);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        StepScheduleResult* previous_;
    };

    static void storeMachineResult(const char* machine, int id, const char* fmt, ...)
        __attribute__((format(printf, 3, 4)));

    // How many tasks of the step the machine met in the last check (0: it
    // was refused); a later record for the same machine replaces it.
    static void storeMachineTasksMet(const char* machine, int tasks);
    static constexpr int TASKS_MET = 0;

    // A result of the step as a whole (no machine), such as a global limit.
    static void storeGlobalScheduleResult(int id, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    const std::vector<MachineResult>& results() const { return results_; }

private:
    std::vector<MachineResult> results_;
};

#endif
