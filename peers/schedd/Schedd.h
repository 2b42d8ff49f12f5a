#ifndef CV_PEERS_SCHEDD_SCHEDD_H
#define CV_PEERS_SCHEDD_SCHEDD_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <memory>

#include "JobQueue.h"
#include "fwork/CvNetProcess.h"

class MachineQueue;
struct JobSubmission;
struct SubmissionReply;
struct PeerIdentity;

// The job queue daemon of a submitting machine: takes jobs from the submit
// call over its Unix socket and keeps them in its queue on disk.
class Schedd : public CvNetProcess {
public:
    Schedd();
    ~Schedd() override;

    static Schedd* theSchedd;

    const char* myName() override { return "Corv_schedd"; }
    int transactionOrigin() override;
    int netprocessStreamPort() override;
    const char* netprocessUnixPath() override;
    void form_logfilename(string& name) override;

    // The command line: -f, -C core directory, -c communication directory.
    int initialize(int argc, char** argv) override;
    void config() override;
    void startThreads() override;
    void handleOpenReturn(int result) override;
    void shutdown() override;

    // Parses, stores and numbers one submission from `owner`.
    void submit(const JobSubmission& request, const PeerIdentity& owner, SubmissionReply& reply);
    JobQueue& queue() { return queue_; }

private:
    bool openQueue(std::string& error);
    // Gives the job to the central manager's queue.
    void handOver(const QueuedJob& job);

    JobQueue queue_;
    bool queue_open_ = false;
    std::string unix_path_;
    std::atomic<int> opens_returned_{0};
    std::atomic<int> opens_ok_{0};
    // Declared after the queue it marks jobs in, so it goes first.
    std::unique_ptr<MachineQueue> cm_queue_;
    // The schedd's record to the collector port at every machine update
    // interval.
    std::unique_ptr<MachineQueue> collector_;
    void reportLoop();
    std::mutex mtx_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread reporter_;
};

#endif
