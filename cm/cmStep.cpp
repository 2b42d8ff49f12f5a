/*
 * Orders steps by id and by priority for the step managers, and writes the step trees to a dump
 * file. The comparators cast their void pointers unchecked, so callers must pass cmStep objects,
 * and a string as the key.
 */
#include "cmStep.h"

#include <cstdio>
#include <cstring>

#include "DumpFile.h"
#include "cm.h"
#include "util/Printer.h"

namespace {

int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

template <class K>
void writeSteps(BTreeManager<cmStep, K>& path, FILE* out) {
    typename BTreeManager<cmStep, K>::Cursor_t cursor(0, 5);
    path.scan(cursor, [](cmStep* step, void* file, void*) {
        std::fprintf(static_cast<FILE*>(file), "%s %s\n", step->id().data(), Step::stateName(step->state()));
    }, out, nullptr);
}

}  // namespace

cmStep::cmStep() : _scale_across_lock(1, 0), step_for_query_lock(1, 0) {}

int step_id_compare(void* step, void* key) {
    return sign(std::strcmp(static_cast<cmStep*>(step)->id().data(), static_cast<string*>(key)->data()));
}

// A step with sysprio 50 gives -1 against one with 20 and so sorts first. Equal priorities fall to
// the step id, so 0 means equal ids.
int step_prio_compare(void* a, void* b) {
    auto* sa = static_cast<cmStep*>(a);
    auto* sb = static_cast<cmStep*>(b);
    if (sa->sysprio() != sb->sysprio()) return sa->sysprio() > sb->sysprio() ? -1 : 1;
    return step_compare(a, b);
}

int step_compare(void* a, void* b) {
    return sign(std::strcmp(static_cast<cmStep*>(a)->id().data(), static_cast<cmStep*>(b)->id().data()));
}

void print_cmStep(const char* file) {
    if (!dprintf_flag_is_set(D_DUMP) || !cm::thecm) return;
    FILE* out = open_dump_file(file);
    if (!out) return;
    writeSteps(cm::thecm->global_steppath, out);
    writeSteps(cm::thecm->orphanpath, out);
    std::fclose(out);
}
