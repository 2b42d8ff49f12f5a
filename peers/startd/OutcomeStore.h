#ifndef CV_PEERS_STARTD_OUTCOMESTORE_H
#define CV_PEERS_STARTD_OUTCOMESTORE_H

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// The ended steps whose outcome their schedd has not acknowledged yet, one
// small file each in the directory `outcomes` of EXECUTE_DIRECTORY, so that
// a startd killed before the schedd took an outcome sends it again after
// its restart and still answers that the step ended. A file is written
// whole before it counts (temporary file, fsync, rename, fsync of the
// directory) and removed once the schedd answered its report. Its content:
// the step id, the machine it is sent as ("" for this host) and the line,
// each ended by a NUL byte.
class OutcomeStore {
public:
    struct Outcome {
        std::string step_id;
        std::string origin;   // the emulated machine, "" for this host
        std::string line;
        std::string file;     // the name of its file in the directory
    };

    // How a file or the directory is made durable: 0, or -1 with errno set.
    // fsync, unless a test counts or fails the syncs; it is called from
    // several threads at once.
    using Sync = std::function<int(int fd)>;

    explicit OutcomeStore(Sync sync = ::fsync) : sync_(std::move(sync)) {}

    // Makes the directory (mode 0700) if need be, given to `owner` when
    // that is not this process's user; "" or why not.
    std::string open(const std::string& execute_directory, uid_t owner, gid_t group);
    bool opened() const { return !dir_.empty(); }
    const std::string& directory() const { return dir_; }

    // At most this many temporary files are open at once in keepAll; a
    // keep of more syncs them a group at a time, each group waiting for the
    // syncs of the one before.
    static constexpr size_t kFilesOpenAtOnce = 128;

    // Writes the outcomes durably, with one sync of the directory for all
    // of them (each file is synced before it is renamed; the files of a
    // group are synced together, from several threads). `errors` gets one
    // entry per outcome: "" when it was kept (its `file` set), else why not.
    void keepAll(std::vector<Outcome>& kept, std::vector<std::string>& errors);
    // The schedd took it: its file goes.
    void forget(const std::string& file);
    // Every outcome kept, oldest first; unfinished temporary files are
    // removed, unreadable files are logged and left.
    std::vector<Outcome> load();

private:
    std::string fileName(const std::string& step_id);
    std::string temporaryPath(const std::string& name) const;
    static int writeTemporary(const Outcome& kept, const std::string& temporary, const std::string& final_path,
                              std::string& error);
    bool keepGroup(const std::vector<Outcome>& kept, size_t from, size_t to, std::vector<std::string>& names,
                   std::vector<std::string>& errors);

    std::vector<int> syncTogether(const std::vector<int>& fds) const;
    bool syncDirectory() const;

    const Sync sync_;
    std::string dir_;
    std::atomic<unsigned long> next_{0};
};

#endif
