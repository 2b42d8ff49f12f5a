#ifndef MASTER_ACTIVESCHEDDS_H
#define MASTER_ACTIVESCHEDDS_H

#include <functional>
#include <mutex>
#include <string>
#include <vector>

class CvStream;

// The schedds active in the cluster, as the resource manager last named
// them, handed out to requesters one schedd further along each time, so
// that successive requesters start with different schedds. Only public
// schedds are handed out; whether one is public is asked at each request.
//
// One lock, held exclusively, guards the list and the cursor: a request
// moves the cursor, so two requests must not overlap.
class ActiveScheddList {
public:
    using IsPublic = std::function<bool(const std::string& host)>;

    // Replaces the list; the cursor stays (a shorter list wraps at the next
    // request).
    void set(const std::vector<std::string>& hosts);
    // Every public schedd once, beginning with the first public one at or
    // after the place after the previous start; empty (and the cursor -1)
    // when there is none.
    std::vector<std::string> nextPublic(const IsPublic& is_public);
    int cursor();
    std::vector<std::string> hosts();

private:
    std::mutex mtx_;
    std::vector<std::string> hosts_;
    int cursor_ = -1;
};

// The schedd-host timer's next period after a request at period `ms`:
// doubled up to 600000 ms, then kept.
int schedd_host_period_after(int ms);
constexpr int kScheddHostFirstPeriodMs = 5000;

// Reads the resource manager's answer to a request for the active schedds:
// elements, each a schedd's host name, up to the first integer element.
// Names `known` rejects are left out. False when the answer breaks off
// (nothing of it is to be taken).
bool read_active_schedds(CvStream& s, const std::function<bool(const std::string&)>& known,
                         std::vector<std::string>& hosts);

#endif
