// The machine check's refusal lines that name only the machine, made on
// first use and kept with the machine. What comes in is the kind and the
// machine's name; what goes out is one line of the shared lines' table, the
// same line a formatted text of those characters finds there. The line stays
// in the table as long as the machine lives.
#include "MachineRefusalLines.h"

#include <string_view>

MachineRefusalLines::~MachineRefusalLines() {
    for (auto& kept : lines_) delete kept.load(std::memory_order_acquire);
}

string MachineRefusalLines::text(Kind kind, const char* machine) {
    string text;
    switch (kind) {
        case EXCLUSIVELY_USED:
            text.sprintf("Machine %s is being used exclusively by another step.\n", machine);
            break;
        case RUNNING_STEPS_EXCLUSIVE:
            text.sprintf("Machine %s is running steps. %s\n", machine,
                         "It could not run more because of its exclusive mode.");
            break;
        case RUNNING_STEPS_NOT_SHARED:
            text.sprintf("Machine %s is running steps. %s\n", machine, "This step asks for not shared nodes.");
            break;
        case KIND_COUNT:
            break;
    }
    return text;
}

const SharedLines& MachineRefusalLines::make(Kind kind, const char* machine) {
    std::atomic<const SharedLines*>& kept = lines_[kind];
    const string made = text(kind, machine);
    auto* line = new SharedLines;
    line->append(std::string_view(made.data(), static_cast<size_t>(made.length())));
    const SharedLines* expected = nullptr;
    if (kept.compare_exchange_strong(expected, line, std::memory_order_acq_rel)) return *line;
    delete line;
    return *expected;
}
