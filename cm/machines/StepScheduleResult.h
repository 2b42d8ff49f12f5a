#ifndef CM_STEPSCHEDULERESULT_H
#define CM_STEPSCHEDULERESULT_H

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// Why a step does not run, machine by machine: the checks of one scheduling
// pass store a message id and its formatted text for the machine they
// refused. The pass installs a result for the step it places on its own
// thread (Scope); without one, results are only logged. A result keeps
// each text once and its records as small ids; the machine names are the
// thread's, shared by all its results (machines/MachineNameTable.h), so a
// pass over thousands of machines stores a few bytes per machine and copies
// no name. Handed to its step, a result keeps the machines of consecutive
// name ids with one id and one text as one run: a waiting step refused by
// every machine of a pass in the order the names were met keeps a few runs,
// not a record per machine. A result is recorded into on one thread only.
#include "MachineNameTable.h"

class cmMachine;
class cmStep;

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
    // The same for a machine at hand: found by its number, not its name.
    static void storeMachineTasksMet(const cmMachine& machine, int tasks);
    // The same for each machine of `met` in turn, as that many single
    // records would store them.
    static void storeMachinesTasksMet(const std::vector<std::pair<cmMachine*, int>>& met);
    // The records one list `met` places, kept with the list for every
    // result that is given the list whole (the takers of one shared vector
    // map): made once, on the thread whose names they read.
    class PlacedTasksMet;
    // The same as storeMachinesTasksMet(met), `placed` kept beside `met`
    // (and reset whenever `met` changes): a result with no record yet is
    // given the records `placed` holds, which the first such result makes,
    // instead of placing each machine again. They read the names the
    // machines had when they were made, the names they have now as long as
    // no machine was renamed since (config/MachineRenames.h); after a
    // rename, or on another thread, they are made again.
    static void storeMachinesTasksMet(const std::vector<std::pair<cmMachine*, int>>& met,
                                      std::shared_ptr<const PlacedTasksMet>& placed);
    // The same for machines that met one figure, such as the members of a
    // group taking its answer.
    static void storeMachinesTasksMet(const std::vector<cmMachine*>& machines, int tasks);
    static constexpr int TASKS_MET = 0;

    // A result of the step as a whole (no machine), such as a global limit.
    static void storeGlobalScheduleResult(int id, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // The same for a text composed already, cut where the formatted form's
    // buffer cuts it and traced as that form traces.
    static void storeGlobalScheduleText(int id, std::string_view text);

    // The record of one decision about a step on this thread: opened
    // (phase 0, installed as the thread's result) when the decision
    // reaches its attempts, its phase moved as the decision goes on (1
    // while the step is tried for a start now, 2 while its top-dog start
    // is searched), and handed to the step after the decision, which
    // closes it. Without an open record the phase is -1 and the hand-over
    // changes nothing. The hand-over's caller holds the step for write.
    static void setupScheduleResult(cmStep* step);
    static bool hasScheduleResult();
    static void setSchedulePhase(int phase);
    static int schedulePhase();
    static void transferScheduleResult(cmStep* step);
    // The phase the decision had reached when its record was handed over.
    int phase() const { return phase_; }

    // The records in the order they were stored, spelt out for a query.
    std::vector<MachineResult> results() const;
    size_t size() const;

private:
    // Each distinct text once, by the order it first came. The strings stay
    // where they were made while the list grows (a deque would too, but makes
    // a 576-byte block for its first text), so views of them stay good
    // through a move of the result.
    using Texts = std::vector<std::unique_ptr<const std::string>>;
    static constexpr int kStepWide = -1;
    struct Record {
        int machine;   // the name's id in names_, or kStepWide
        int id;
        int text;
    };

    void add(int machine, int id, std::string_view text);
    // Whether nothing was recorded into the result yet.
    bool recordsNothing() const;
    int intern(std::string_view text);
    void tasksMet(MachineNameTable::Name machine, int tasks);
    // The machine's tasks-met record when the recording has one to replace
    // and the figure's text is kept: a walk's usual visit, which checks
    // every machine again after a shared map gave the step its records.
    // False when it placed nothing (tasksMet() then does it all).
    bool replaceTasksMet(int machine, int tasks);
    // The machine's tasks-met record when replaceTasksMet() could not place
    // it (no name kept yet, or nothing to replace): kept out of line, so
    // that the usual record saves no registers and makes no call of its own.
    [[gnu::noinline]] void learnTasksMet(const cmMachine& machine, int tasks);
    // Room for `more` records besides those stored, grown by doubling.
    void reserveRecords(size_t more);
    // The names of the thread the result is recorded on, taken at its first
    // machine record.
    MachineNameTable& names();
    // The id of the figure's text; the small figures are kept by value.
    int figureText(int tasks);
    // The record is handed to its step, which keeps it until its next
    // decision and only reads it: the recording is packed into one block
    // (every queued step keeps one) and what served it goes.
    void settle();

    // The record while it is recorded into, with what only the recording
    // looks up; made with the first record and gone at the hand-over.
    struct Recording {
        Texts texts;
        std::vector<Record> records;
        std::unordered_map<std::string_view, int> text_ids;  // views of texts's strings
        // Per name id of names_, one past the place of its tasks-met record,
        // or 0 (growing fills with zeros); as long as the names were when it
        // last grew.
        std::vector<int> tasks_met;
        // Per figure below kKeptFigures, its text id, or -1.
        std::vector<int> figure_texts;
        // Records given whole (storeMachinesTasksMet with `placed`), read
        // before `records`, which holds what was added after them; their
        // texts are the first of `texts`. Copied into `records` (placing())
        // before a tasks-met record is placed, which may replace one.
        std::shared_ptr<const PlacedTasksMet> given;
    };
    static constexpr int kKeptFigures = 64;
    Recording& recording();
    // The recording with the records it was given copied into its own, so
    // that a tasks-met record may be placed.
    Recording& placing();
    // The recording given the records of `placed`; nothing was recorded yet.
    void takeGiven(std::shared_ptr<const PlacedTasksMet> placed);
    // The records of `met` placed into this empty result, kept for others.
    std::shared_ptr<const PlacedTasksMet> placeToKeep(const std::vector<std::pair<cmMachine*, int>>& met);
    // storeMachinesTasksMet(met)'s placing into this result.
    void placeAll(const std::vector<std::pair<cmMachine*, int>>& met);
    // The machine's tasks-met record, with the figure's text id, in place
    // of its earlier one or after the others.
    void placeTasksMet(Recording& r, MachineNameTable::Name machine, int text);
    // tasks_met grown to hold `slot`.
    [[gnu::noinline]] void growTasksMet(Recording& r, size_t slot);
    // The tasks-met records of the machines of the name ids `ids`, the
    // figure of each its match in `met`, as placeTasksMet() places them one
    // by one; tasks_met holds every id already.
    void placeTasksMetOf(Recording& r, const std::vector<int>& ids, const std::vector<std::pair<cmMachine*, int>>& met);

    // The settled record in one block: its records as runs (machines of
    // consecutive name ids with one id and text, as a pass over the machines
    // in the order the names were met stores them), then where each text
    // ends, then the texts' characters (StepScheduleResult.cpp lays it out).
    class Packed;
    struct FreePacked {
        void operator()(Packed* p) const;
    };
    template <typename Visit>
    void forEachRecord(Visit&& visit) const;
    const std::string* machineName(int machine) const;

    std::shared_ptr<MachineNameTable> names_;
    std::unique_ptr<Recording> recording_;
    std::unique_ptr<Packed, FreePacked> packed_;
    int phase_ = 0;
};

#endif
