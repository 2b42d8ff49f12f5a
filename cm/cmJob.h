#ifndef CM_CMJOB_H
#define CM_CMJOB_H

#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "job/Job.h"

// The central manager's job. Every job the library builds in this process,
// decoded ones too, is one (cm::allocJob).
class cmJob : public Job {
public:
    cmJob() = default;
    ~cmJob() override = default;

    const char* type_name() const override { return "cmJob"; }

    // When the completed job entered the inactive queue.
    time_t inactive_stamp = 0;

    // Attributes the queues give the job, which its steps' expressions read
    // by name: the return code of a named step that ended, the machine a
    // step runs on ("machine.<step name>"). A name given again replaces
    // the value.
    void addAttribute(const char* name, int value);
    void addAttribute(const char* name, const string& value);
    // The attribute of that name as a new element, or null.
    Element* fetch(const char* name) override;
    using Job::fetch;

private:
    struct Attribute {
        bool is_text = false;
        int number = 0;
        std::string text;
    };
    std::mutex attributes_mtx;
    std::map<std::string, Attribute> attributes;
};

// Ordering of cm::jobpath: the job's id against a string key, C-string order
// as -1, 0 or 1.
int job_id_compare(void* job, void* key);

#endif
