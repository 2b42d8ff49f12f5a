#ifndef CV_JOB_CVQUERYCLASSES_H
#define CV_JOB_CVQUERYCLASSES_H

#include <vector>

#include "util/string.h"
#include "job/QueryParms.h"

class CvStream;

// One job class as the class query answers it: the central manager's free
// and maximum slots and constraint bits, with what the class stanza of the
// configuration says of it.
struct ClassQueryRecord {
    // Bits of `constraints`.
    static constexpr int FREE_HELD_BY_STARTERS = 0x1;
    static constexpr int MAX_HELD_BY_STARTERS = 0x2;
    static constexpr int FREE_HELD_BY_MAXJOBS = 0x4;

    string name;
    int free_slots = 0, maximum_slots = 0, constraints = 0;
    // From the class stanza (its defaults when the configuration has none).
    int priority = 0, max_jobs = -1, max_total_tasks = -1, max_node = -1, nice = 0, allow_scale_across = 0;
    string comment, ckpt_dir, preempt_class, start_class;
    Vector<string> admin{0, 5}, include_users{0, 5}, exclude_users{0, 5}, include_groups{0, 5}, exclude_groups{0, 5};
    // Limits this configuration does not set: -1.
    long job_cpu_limit = -1, cpu_limit = -1;
};

// The class query of a command (QueryClassesCmd): QUERY_ALL for every
// class, QUERY_CLASS with a list of class names.
class CvQueryClasses {
public:
    CvQueryClasses();

    // QUERY_ALL, or QUERY_CLASS with `list`; -1 for another flag. 0 when set.
    int setRequest(int flag, char** list);

    // Sends the query to the central manager on `host` (CV_CM only) and
    // reads the answer: the first class with `*count` the number, or null
    // with `*error` negative (QUERY_NO_OBJECTS for an empty answer).
    const ClassQueryRecord* getObjs(int daemon, const char* host, int* count, int* error);
    const ClassQueryRecord* nextObj() { return next_ < records_.size() ? &records_[next_++] : nullptr; }

    // Reads the four vectors and the ending integer; 0, or
    // QUERY_RECEIVE_FAILED.
    int readAnswer(CvStream& stream);

private:
    QueryParms parms_;
    std::vector<ClassQueryRecord> records_;
    size_t next_ = 0;
    string host_;
};

#endif
