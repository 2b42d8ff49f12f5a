#ifndef CV_JOB_JOBSTEP_H
#define CV_JOB_JOBSTEP_H

#include "job/Step.h"

class Job;

// A step of a job: its name and number within the job, its step variables
// on the wire, and the job it belongs to.
class JobStep : public Step {
public:
    JobStep() = default;

    int encode(CvStream& stream) override;
    int decode(CV_Specification id, CvStream& stream) override;
    Element* fetch(CV_Specification id) override;
    Element* fetch(const char* name) override;
    int do_insert(CV_Specification id, Element* element) override;

    const string& name() const { return _name; }
    void name(const string& n) { _name = n; }
    const string& executable() const { return _executable; }
    void executable(const string& e) { _executable = e; }
    const string& arguments() const { return _arguments; }
    void arguments(const string& a) { _arguments = a; }
    int number() const { return _number; }
    void number(int n) { _number = n; }
    // The job the step belongs to; null for a step outside a job. The job's
    // step list holds the step; the step only points back.
    Job* job() const { return _job; }
    void job(Job* j) { _job = j; }

private:
    string _name;
    string _executable;
    string _arguments;
    Job* _job = nullptr;
    // Last, so that the 4 bytes after it are free for a derived step's
    // first field.
    int _number = 0;
};

#endif
