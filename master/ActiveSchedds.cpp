// The active schedd list: the rotation handed to requesters, the back-off of
// the timer that asks the resource manager, and the reading of its answer.
#include "ActiveSchedds.h"

#include <algorithm>

#include "sdo/CvStream.h"
#include "sdo/Element.h"

void ActiveScheddList::set(const std::vector<std::string>& hosts) {
    std::lock_guard<std::mutex> g(mtx_);
    hosts_ = hosts;
}

std::vector<std::string> ActiveScheddList::nextPublic(const IsPublic& is_public) {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> g(mtx_);
    const int n = static_cast<int>(hosts_.size());
    int start = cursor_ + 1;
    if (start >= n) start = 0;
    std::vector<bool> shown(hosts_.size());
    int first = -1;
    for (int k = 0; k < n; ++k) {
        const int i = (start + k) % n;
        shown[i] = is_public(hosts_[i]);
        if (shown[i] && first < 0) first = i;
    }
    cursor_ = first;
    if (first < 0) return out;
    for (int k = 0; k < n; ++k) {
        const int i = (first + k) % n;
        if (shown[i]) out.push_back(hosts_[i]);
    }
    return out;
}

int ActiveScheddList::cursor() {
    std::lock_guard<std::mutex> g(mtx_);
    return cursor_;
}

std::vector<std::string> ActiveScheddList::hosts() {
    std::lock_guard<std::mutex> g(mtx_);
    return hosts_;
}

int schedd_host_period_after(int ms) {
    constexpr int kLongest = 600000;
    return ms <= kLongest - 1 ? std::min(2 * ms, kLongest) : ms;
}

bool read_active_schedds(CvStream& s, const std::function<bool(const std::string&)>& known,
                         std::vector<std::string>& hosts) {
    std::vector<std::string> read;
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e) || !e) return false;
        if (e->type() == CV_IntegerType) {
            discard_new_element(e);
            break;
        }
        string name;
        e->to_string(name);
        discard_new_element(e);
        if (known(name.data())) read.push_back(name.data());
    }
    hosts = std::move(read);
    return true;
}
