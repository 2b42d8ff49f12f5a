// The configurator's update and removal modes: finding and signalling the
// local master, and removing the machine's configuration segments with
// their semaphore sets. The process table and the segment list are read
// from /proc directly, never through a shell.
#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "CvConfigToShm.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/CvShmConfig.h"
#include "util/Printer.h"

namespace {

constexpr char kDeleteSignature[] = "virtual int CvConfigToShm::deleteShm(key_t, int*, int*)";
constexpr int kAttachTimeLimit = 5;

// The first number after "Uid:" is the real uid. "Uid:\t1000\t0\t0\t0", a set-user-id program
// started by user 1000, is therefore not root's. A process that has vanished gives no lines and
// answers false.
bool real_uid_is_root(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Uid:", 0) == 0) return std::atoi(line.c_str() + 4) == 0;
    return false;
}

std::string executable_of(pid_t pid) {
    char target[PATH_MAX];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return "";
    // readlink() adds no terminating zero, so the length must come from `n`.
    return std::string(target, static_cast<size_t>(n));
}

// The installed master: the MASTER keyword of the configuration, as a
// real path; empty when the configuration names none or it does not exist.
std::string installed_master() {
    ConfigErrors errors;
    const string path = CvConfig::config_file_path();
    if (!path.length() || !CvConfig::read_config(path.data(), errors) || !CvConfig::this_cluster) return "";
    const string& named = CvConfig::this_cluster->keywords().text(CvCluster::CK_MASTER);
    char resolved[PATH_MAX];
    // Symbolic links are resolved because /proc/<pid>/exe shows the resolved path; an unresolved
    // MASTER value would not compare equal to it.
    if (!named.length() || !realpath(named.data(), resolved)) return "";
    return resolved;
}

// Only root's process of the installed master counts: a process that
// merely bears the name (another user's, another installation's) is no
// master to signal.
bool is_master(pid_t pid, const std::string& expected) {
    return real_uid_is_root(pid) && executable_of(pid) == expected;
}

void log_errno(const char* call, int error) {
    dprintfx(D_CONFIGURATOR, "%s: Error occurs while invoking %s! errno = %d [%s].\n", kDeleteSignature, call, error,
             std::strerror(error));
}

}  // namespace

// Walks the numeric entries of /proc and answers the lowest pid that is_master() accepts. Zero
// also covers the cases where no master is configured or /proc cannot be opened.
pid_t CvConfigToShm::findMaster() {
    const std::string expected = installed_master();
    // This test protects the comparison in is_master(): executable_of() gives an empty string when
    // the link cannot be read, as for kernel threads, and an empty `expected` would match those
    // root processes.
    if (expected.empty()) return 0;
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    pid_t lowest = 0;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Names such as "self" stop the conversion at a letter and are skipped.
        if (*end || pid <= 0) continue;
        // The pid is compared first, so files are opened only for a process that could lower the
        // result. With 812 already accepted, 640 is still examined but 900 is not.
        if ((lowest == 0 || pid < lowest) && is_master(static_cast<pid_t>(pid), expected))
            lowest = static_cast<pid_t>(pid);
    }
    closedir(proc);
    return lowest;
}

// Without a running master the option is not consulted and the segments are removed, since there
// is no process to signal.
int CvConfigToShm::updateShm(int update_option) {
    const pid_t pid = findMaster();
    if (pid < 1) {
        std::printf("Deleting shared memory\n");
        return deleteShm(0, nullptr, nullptr);
    }
    struct Signal {
        int option;
        int number;
        const char* before;
        const char* failed;
    };
    // The first column must agree with Configurator::UpdateOption, whose values arrive here as
    // plain integers.
    static const Signal signals[] = {
        {2, SIGINT, "Sending SIGINT(recycle) to Corv_master(%d) and other daemons\n",
         "SIGINT to Corv_master pid %d failed. errno=%d\n"},
        {3, SIGHUP, "Sending SIGHUP(reconfig) to Corv_master(%d)\n", "SIGHUP to Corv_master pid %d failed. errno=%d\n"},
        {1, SIGTERM, "Sending SIGTERM(shutdown) to Corv_master(%d)\n",
         "SIGTERM to Corv_master pid %d failed. errno=%d\n"},
    };
    for (const Signal& s : signals) {
        if (s.option != update_option) continue;
        std::printf(s.before, static_cast<int>(pid));
        // Flushed so that the announcement is out before the signal takes effect.
        std::fflush(stdout);
        if (kill(pid, s.number) == 0) return 0;
        // Saved at once, because printf() may change errno.
        const int error = errno;
        std::printf(s.failed, static_cast<int>(pid), error);
        std::fflush(stdout);
        return -1;
    }
    return 0;
}

// Each segment is handled on its own: a failed step is logged and the loop moves to the next one.
// The result is therefore 0 even when some remain, and the counters tell what was done.
int CvConfigToShm::deleteShm(key_t stick_key, int* rm_sem_cnt, int* rm_shm_cnt) {
    if (rm_sem_cnt) *rm_sem_cnt = 0;
    if (rm_shm_cnt) *rm_shm_cnt = 0;
    for (const ShmListing& listed : list_shm_segments()) {
        // With a `stick_key` of 0 this passes over IPC_PRIVATE segments, whose key is 0.
        if (listed.key == stick_key) continue;
        shmid_ds ds{};
        if (shmctl(listed.shm_id, IPC_STAT, &ds) != 0) {
            log_errno("shmctl", errno);
            continue;
        }
        const key_t key = ds.shm_perm.__key;
        const int sem_id = semget(key, 0, 0);
        // ENOENT means the key has no semaphore set, and the segment can still be removed without
        // a lock. Errors other than these two leave the segment alone.
        if (sem_id < 0 && errno != EINVAL && errno != ENOENT) {
            log_errno("semget", errno);
            continue;
        }
        dprintfx(D_CONFIGURATOR, "key: 0x%08x, sem_id = %d, shm_id = %d\n", static_cast<unsigned>(key), sem_id,
                 listed.shm_id);
        CvShmConfig probe(key, CvShmConfig::SHM_READ);
        // The id is compared because the key may by now lead to a different segment than the one
        // listed.
        auto ours = [&] { return probe.attachShm() == 0 && probe.shmId() == listed.shm_id && probe.belongsToSystem(); };
        bool belongs = ours();
        // Our own attachment must be gone before shm_nattch is read below, or it would count as a
        // user of the segment and cause a needless wait.
        probe.detachShm();
        // The lock waits for a configurator writing the segment.
        if (belongs && sem_id >= 0) {
            // Checked again under the lock, since the segment may have been removed or replaced
            // while this process waited.
            belongs = probe.lock() == 0 && ours();
            probe.detachShm();
        }
        if (!belongs) {
            dprintfx(D_CONFIGURATOR, "The shm %d/0x%08x is not belong to CV, ignor it.\n", listed.shm_id,
                     static_cast<unsigned>(key));
            continue;
        }
        // Keeps other users from newly attaching during the wait, and marks the segment for
        // read(), which looks for mode 0700.
        probe.setShmMode(0700);
        if (shmctl(listed.shm_id, IPC_STAT, &ds) != 0) {
            log_errno("shmctl", errno);
            continue;
        }
        // Attached processes get a single pause of five seconds per segment to let go. Removal
        // follows even if they stay: the kernel frees the memory at the last detach.
        if (ds.shm_nattch > 0) {
            dprintfx(D_CONFIGURATOR, "Waiting for the shm %d(0x%08x)...\n", listed.shm_id, static_cast<unsigned>(key));
            std::this_thread::sleep_for(std::chrono::seconds(kAttachTimeLimit));
            if (shmctl(listed.shm_id, IPC_STAT, &ds) == 0 && ds.shm_nattch > 0)
                dprintfx(D_CONFIGURATOR, "WARNING: The shm %d(0x%08x) is still been attached with bad behave process.\n",
                         listed.shm_id, static_cast<unsigned>(key));
        }
        if (shmctl(listed.shm_id, IPC_RMID, nullptr) != 0) {
            log_errno("shmctl", errno);
            // The semaphore set is kept when its segment could not be removed, so the lock still
            // exists for it.
            continue;
        }
        if (rm_shm_cnt) ++*rm_shm_cnt;
        if (sem_id < 0) {
            if (rm_sem_cnt) ++*rm_sem_cnt;
        } else if (semctl(sem_id, 0, IPC_RMID) != 0) {
            log_errno("semctl", errno);
        } else if (rm_sem_cnt) {
            ++*rm_sem_cnt;
        }
    }
    return 0;
}
