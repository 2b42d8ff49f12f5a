#ifndef CV_CONFIG_CVSHMCONFIG_H
#define CV_CONFIG_CVSHMCONFIG_H

#include <sys/ipc.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sdo/CvType.h"
#include "sdo/datum.h"
#include "util/string.h"

// The handle of one configuration segment: a System V shared-memory segment
// and a System V semaphore set (one semaphore, the segment's lock) under the
// same key.
//
// What the segment holds: a header (magic, layout, capacity, a write
// generation that is odd while a writer is at work, the payload's size and
// checksum, and where each part lies), then the payload: the configuration
// source data and the typed buffers, one after the other. A segment is
// complete when its permission bits are 0744; a writer sets them to 0700
// before it changes anything (beginWrite) and back to 0744 when the payload
// and its checksum are in place (setShmMode).
//
// A reader never takes the lock: it copies the payload out and keeps the
// copy only when the header verifies before and after the copy (same even
// generation, same checksum, bits 0744, owned by root or by the reader's
// own user). A writer holds the lock from before its attach until after its
// detach; the lock is taken with SEM_UNDO, so a writer that dies frees it.
class CvShmConfig {
public:
    enum Mode { SHM_READ = 0, SHM_WRITE = 1 };
    // The bytes a new segment is made with. Pages are taken only when
    // written, so the size is an upper bound, not a cost.
    static constexpr size_t kSegmentBytes = 64u << 20;
    static constexpr int kMaxBuffers = 8;

    // No system call happens here; `size` 0 means kSegmentBytes.
    CvShmConfig(key_t key, int mode, size_t size = 0, int flags = 0);
    ~CvShmConfig();
    CvShmConfig(const CvShmConfig&) = delete;
    CvShmConfig& operator=(const CvShmConfig&) = delete;

    key_t key() const { return key_; }
    int shmId() const { return shm_id_; }
    // True when attachShm made the segment (it was absent).
    bool created() const { return created_; }

    // The lock (write mode creates the semaphore set, 0600, when absent).
    // 0 on success; -1 with errno set.
    int lock();
    int unlock();
    bool locked() const { return locked_; }
    // Attaches the segment: for writing it is made, 0700, when absent; for
    // reading it must exist. 0 on success; -1 with errno set.
    int attachShm();
    int detachShm();
    bool attached() const { return base_ != nullptr; }

    // Non-zero when the attached segment can be this system's configuration
    // segment: one just made, or one that carries our header, fills its
    // whole size and belongs to root or to this process's user. A reader
    // also wants it complete (bits 0744, no writer at work).
    int verifyShm();
    // True when the attached segment is a configuration segment at all,
    // complete or not: ours by owner and by header (or a zero header of
    // our size, a writer that died before it began).
    bool belongsToSystem();
    int getShmPerm(ipc_perm& perm);
    // Sets the permission bits (0700 or 0744). Setting 0744 seals what was
    // written since beginWrite: the payload's checksum goes into the header
    // first. 0 on success.
    int setShmMode(mode_t mode);

    // Writing, under the lock: beginWrite empties the payload (and sets the
    // bits to 0700); the source data come first, then the buffers in order.
    // Each answers 0, or -1 when the segment has no room (errno ENOSPC).
    int beginWrite();
    int updateConfigSourceData(const std::vector<char>& source);
    int writeBuffer(const datum& buffer, CV_Type type);

    // Reading: copies the source data and the buffers of a complete segment.
    // False when it does not verify (torn by a writer, not ours, damaged).
    struct Contents {
        std::vector<char> source;
        std::vector<std::pair<CV_Type, std::vector<char>>> buffers;
    };
    bool readContents(Contents& out);
    // How many writes the segment has had begun and sealed (each counts
    // two); 0 for a segment without our header.
    uint64_t writeGeneration() const;

private:
    struct Header;
    Header* header() const { return static_cast<Header*>(base_); }
    bool header_belongs_to_us() const;
    int append(const void* bytes, size_t size, uint32_t& offset);

    key_t key_;
    int mode_;
    size_t size_;
    int shm_id_ = -1;
    int sem_id_ = -1;
    void* base_ = nullptr;
    bool created_ = false;
    bool locked_ = false;
};

// The configuration segments of the machine, as the system lists them
// (/proc/sysvipc/shm): key and id, leaving out the keys 0 and 0xFFFFFFFF.
struct ShmListing {
    key_t key;
    int shm_id;
};
std::vector<ShmListing> list_shm_segments();

#endif
