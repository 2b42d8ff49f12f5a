// The free-starter count's reads ahead along the machine path: prefetches
// only, of the machine's fields and of what its reads met in the count
// before, noted per path position.
#include "StartersReadAhead.h"

#include "machines/cmMachine.h"

namespace scheduling {

namespace {

const ResourceAmount<int>& task_amount(const cmMachine* m, bool dstg) {
    return dstg ? m->dstg_tasks_running : m->tasks_running;
}

void prefetch_line(const void* at) { __builtin_prefetch(at, 0, 3); }

}  // namespace

// The notes per path position on this thread, shared by every path this
// thread counts over (a note of another path's machine is only a useless
// prefetch) and sized to the longest.
std::vector<StartersReadAhead::Noted>& StartersReadAhead::notesFor(size_t machines) {
    thread_local std::vector<Noted> notes;
    if (notes.size() < machines) notes.resize(machines);
    return notes;
}

StartersReadAhead::StartersReadAhead(const std::vector<cmMachine*>& order, bool dstg)
    : order_(order), noted_(notesFor(order.size())), dstg_(dstg) {}

void StartersReadAhead::prefetch(Position at) const {
    cmMachine* m = *at;
    // The flags sit right after the tracker's mark, at the object's end.
    prefetch_line(&m->requirementsOnResourcesMark);
    // The lock is written: taken for read and given back.
    __builtin_prefetch(m->machine_lock(), 1, 3);
    prefetch_line(&m->index_number);
    const ResourceAmount<int>& tasks = task_amount(m, dstg_);
    prefetch_line(&tasks);
    prefetch_line(reinterpret_cast<const char*>(&tasks) + sizeof(tasks) - 1);
    if (dstg_) prefetch_line(&m->dstg_max_starters);
    const Noted& noted = noted_[static_cast<size_t>(at - order_.begin())];
    if (noted.change) prefetch_line(noted.change);
    if (noted.policy) prefetch_line(noted.policy);
}

void StartersReadAhead::note(size_t at, const cmMachine* m) {
    noted_[at] = {task_amount(m, dstg_).hintedValue(), m->getRunPolicy()};
}

}  // namespace scheduling
