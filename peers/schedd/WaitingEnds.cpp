/*
 * Keeps a list of ends for each step under one mutex; taking a step's list empties it, so an end
 * is handed out once.
 */
#include "WaitingEnds.h"

WaitingEnds::Ticket WaitingEnds::add(const std::string& step_id, std::string machine, std::string line) {
    Ticket end = std::make_shared<End>(std::move(machine), std::move(line));
    std::lock_guard<std::mutex> hold(mtx_);
    // The list and the caller share the end.
    by_step_[step_id].push_back(end);
    return end;
}

std::vector<WaitingEnds::Ticket> WaitingEnds::take(const std::string& step_id) {
    std::lock_guard<std::mutex> hold(mtx_);
    auto it = by_step_.find(step_id);
    if (it == by_step_.end()) return {};
    std::vector<Ticket> ends = std::move(it->second);
    by_step_.erase(it);
    return ends;
}
