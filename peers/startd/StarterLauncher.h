#ifndef CV_PEERS_STARTD_STARTERLAUNCHER_H
#define CV_PEERS_STARTD_STARTERLAUNCHER_H

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "SpawnerWire.h"
#include "thread/HelperProcess.h"

// The startd's side of its starter spawner (StarterSpawner.h): start()
// runs the spawner (Corv_startd_spawner, beside this program) while the
// startd still has the ids it was started with, so that starters start
// with those ids (root) once the startd gave them up. Calls may come from
// any thread; a reader thread takes the answers and the starters' ends.
class StarterLauncher {
public:
    StarterLauncher();
    // Closes the socket (the spawner then waits for its starters and ends)
    // and joins the reader.
    ~StarterLauncher();
    StarterLauncher(const StarterLauncher&) = delete;
    StarterLauncher& operator=(const StarterLauncher&) = delete;

    bool start(std::string& error);
    // The spawner runs as root: starters can run every user's steps.
    bool privileged() const { return privileged_; }

    // Starts a starter with `order_fd` as its standard input and
    // `report_fd` as its standard output (both stay this process's to
    // close). Answers its pid, or -1 with the error number in `err`.
    // `ended` is called once with its wait status (-1 when the spawner
    // ended first), on the reader thread.
    pid_t startStarter(int order_fd, int report_fd, std::function<void(int)> ended, int& err);
    bool signalStarter(pid_t starter, int signal);
    bool signalStep(pid_t group, int signal);

private:
    bool ask(SpawnerRequest request, const int* fds, int fd_count, SpawnerAnswer& answer);
    void readAnswers();
    void endAllStarters();

    bool privileged_ = false;
    int sock_ = -1;
    HelperProcess spawner_;
    std::thread reader_;

    std::mutex mtx_;
    std::condition_variable answered_;
    bool gone_ = false;   // the spawner's socket closed
    long next_id_ = 1;
    std::map<long, SpawnerAnswer> answers_;
    std::map<pid_t, std::function<void(int)>> running_;
    // Ends that came before their start's caller took its answer.
    std::map<pid_t, int> ended_early_;
};

#endif
