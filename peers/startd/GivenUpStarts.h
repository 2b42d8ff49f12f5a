#ifndef CV_PEERS_STARTD_GIVENUPSTARTS_H
#define CV_PEERS_STARTD_GIVENUPSTARTS_H

#include <deque>
#include <set>
#include <string>

// The starts their schedds gave up. A schedd that asks about a start and
// hears that it is not known here takes it for one that never happened
// (its start order went with the schedd's last run) and has the step
// placed again; the order may still arrive all the same, when it waited
// in the listen queue while its schedd died and the next one asked. Such
// an order must not be carried out: the step would run twice. A start is
// the step, the machine ordered and the central manager's dispatch time,
// which a later placement of the step does not share. The oldest are
// forgotten past a bound: an overtaken order arrives within moments.
// Not locked: the startd's start lock guards it.
class GivenUpStarts {
public:
    void add(const std::string& step_id, const std::string& machine, long dispatch) {
        if (!keys_.insert(key(step_id, machine, dispatch)).second) return;
        order_.push_back(key(step_id, machine, dispatch));
        if (order_.size() <= kBound) return;
        keys_.erase(order_.front());
        order_.pop_front();
    }
    bool has(const std::string& step_id, const std::string& machine, long dispatch) const {
        return keys_.count(key(step_id, machine, dispatch)) != 0;
    }

private:
    static constexpr size_t kBound = 4096;
    static std::string key(const std::string& step_id, const std::string& machine, long dispatch) {
        return step_id + "\n" + machine + "\n" + std::to_string(dispatch);
    }
    std::set<std::string> keys_;
    std::deque<std::string> order_;
};

#endif
