#ifndef CV_PEERS_SCHEDD_HANDOVERMARKS_H
#define CV_PEERS_SCHEDD_HANDOVERMARKS_H

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

class JobQueue;

// The hand-over marks of the jobs the central manager took (its JobNew
// answered 1), written by a thread of their own: the queue to the central
// manager sends the next job at once, instead of waiting for the mark's
// commit, which rides the next synced batch of the job queue (a submission's,
// while submissions come in). The marks that gathered meanwhile go in one
// write. A job's "handed to the central manager." line is logged once its
// mark is committed, never before; a mark not yet on disk when the schedd
// dies leaves its job unmarked, so the next start sends it again and the
// central manager takes it as a job sent again.
//
// The lock is a leaf: held only to leave a number or to take those waiting,
// never across the write.
class HandOverMarks {
public:
    explicit HandOverMarks(JobQueue& queue) : queue_(queue) {}
    // Writes the marks still waiting, then stops the thread.
    ~HandOverMarks();
    HandOverMarks(const HandOverMarks&) = delete;
    HandOverMarks& operator=(const HandOverMarks&) = delete;

    // The central manager took job `number`: its mark is written soon. The
    // thread starts with the first mark (a schedd that puts itself in the
    // background forks before it hands anything over).
    void add(long number);

private:
    void run();
    // Marks `numbers` in one write of the queue and logs each.
    void write(const std::vector<long>& numbers);

    JobQueue& queue_;
    std::mutex mtx_;  // the fields below
    std::condition_variable wake_;
    std::vector<long> waiting_;
    bool stopping_ = false;
    std::thread thread_;
};

#endif
