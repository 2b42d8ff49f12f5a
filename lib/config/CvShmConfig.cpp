// The configuration segment handle: System V shared memory and its
// semaphore lock under one key. The configurator writes a segment under its
// lock; every other program copies a complete segment out without the lock
// and checks what it copied (generation and checksum) before using it.
// Watch: a segment may belong to someone else entirely, so nothing in one
// is trusted before verifyShm or readContents has checked it.
#include "config/CvShmConfig.h"

#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <thread>

namespace {

// There is no closing zero, so this is compared and copied by its size, not as a string.
constexpr char kMagic[8] = {'C', 'V', 'C', 'F', 'G', 'S', 'E', 'G'};
// header_belongs_to_us wants exactly this value, so raise it when a Header field changes its
// meaning without changing the size of the struct.
constexpr uint32_t kLayout = 1;

// FNV-1a over the payload.
uint64_t checksum_of(const char* bytes, size_t size) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < size; ++i) {
        // Without the cast a byte from 0x80 up could be sign-extended and would flip the upper
        // bits of h as well.
        h ^= static_cast<unsigned char>(bytes[i]);
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

// Lies at the start of the segment with the payload directly behind it. Separate programs map the
// same bytes, so field order and sizes must agree between them. The offsets count from the first
// payload byte, not from the start of the segment.
struct CvShmConfig::Header {
    char magic[8];
    uint32_t layout;
    uint32_t header_size;
    uint64_t capacity;
    std::atomic<uint64_t> generation;  // odd while a writer is at work
    uint64_t payload_size;
    uint64_t checksum;
    uint32_t source_offset;
    uint32_t source_size;
    uint32_t buffer_count;
    struct {
        uint32_t type;
        uint32_t offset;
        uint32_t size;
    } buffers[kMaxBuffers];
};

CvShmConfig::CvShmConfig(key_t key, int mode, size_t size, int)
    : key_(key), mode_(mode), size_(size ? size : kSegmentBytes) {}

// Detaches before it gives the lock back, so that the next writer does not get in while this one
// is still attached.
CvShmConfig::~CvShmConfig() {
    if (attached()) detachShm();
    if (locked_) unlock();
}

int CvShmConfig::lock() {
    if (locked_) return 0;
    if (sem_id_ < 0) {
        sem_id_ = semget(key_, 1, mode_ == SHM_WRITE ? IPC_CREAT | IPC_EXCL | 0600 : 0);
        if (sem_id_ >= 0) {
            // A new set: raising it to 1 sets sem_otime, which tells others
            // that the set is ready.
            sembuf ready{0, 1, 0};
            if (semop(sem_id_, &ready, 1) != 0) return -1;
        } else if (errno == EEXIST || mode_ == SHM_READ) {
            sem_id_ = semget(key_, 1, 0);
            if (sem_id_ < 0) return -1;
            // Wait (briefly) for its maker to make it ready.
            for (int i = 0; i < 1000; ++i) {
                semid_ds ds{};
                if (semctl(sem_id_, 0, IPC_STAT, &ds) != 0) return -1;
                if (ds.sem_otime != 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        } else {
            return -1;
        }
    }
    sembuf take{0, -1, SEM_UNDO};
    // A signal can end the wait with EINTR, which is retried; any other error returns with the
    // lock not held.
    while (semop(sem_id_, &take, 1) != 0)
        if (errno != EINTR) return -1;
    locked_ = true;
    return 0;
}

int CvShmConfig::unlock() {
    if (!locked_) return 0;
    // SEM_UNDO cancels the adjustment that lock recorded. Without it the kernel would raise the
    // semaphore a second time when the process exits, and two writers could then hold the lock at
    // once.
    sembuf give{0, 1, SEM_UNDO};
    if (semop(sem_id_, &give, 1) != 0) return -1;
    locked_ = false;
    return 0;
}

int CvShmConfig::attachShm() {
    if (attached()) return 0;
    if (mode_ == SHM_WRITE) {
        shm_id_ = shmget(key_, size_, IPC_CREAT | IPC_EXCL | 0700);
        created_ = shm_id_ >= 0;
        // Size 0 accepts an existing segment of any size; asking for size_ would fail on a smaller
        // one.
        if (!created_ && errno == EEXIST) shm_id_ = shmget(key_, 0, 0);
    } else {
        shm_id_ = shmget(key_, 0, 0);
    }
    if (shm_id_ < 0) return -1;
    void* at = shmat(shm_id_, nullptr, mode_ == SHM_WRITE ? 0 : SHM_RDONLY);
    if (at == reinterpret_cast<void*>(-1)) return -1;
    base_ = at;
    // An existing segment may differ from the size asked for. The header check compares size_ with
    // the stored capacity, and append takes its limit from it, so it has to be the real size.
    shmid_ds ds{};
    if (shmctl(shm_id_, IPC_STAT, &ds) == 0) size_ = ds.shm_segsz;
    return 0;
}

int CvShmConfig::detachShm() {
    if (!attached()) return 0;
    const int rc = shmdt(base_);
    base_ = nullptr;
    return rc;
}

int CvShmConfig::getShmPerm(ipc_perm& perm) {
    shmid_ds ds{};
    if (shm_id_ < 0 || shmctl(shm_id_, IPC_STAT, &ds) != 0) return -1;
    perm = ds.shm_perm;
    return 0;
}

// The size test comes first: it keeps the header reads inside the segment and keeps size_ -
// sizeof(Header) from wrapping.
bool CvShmConfig::header_belongs_to_us() const {
    if (size_ < sizeof(Header)) return false;
    const Header* h = header();
    return std::memcmp(h->magic, kMagic, sizeof kMagic) == 0 && h->layout == kLayout &&
           h->header_size == sizeof(Header) && h->capacity == size_ && h->payload_size <= size_ - sizeof(Header) &&
           h->buffer_count <= kMaxBuffers;
}

bool CvShmConfig::belongsToSystem() {
    if (!attached()) return false;
    ipc_perm perm{};
    if (getShmPerm(perm) != 0) return false;
    if (perm.uid != 0 && perm.uid != geteuid()) return false;
    if (created_ || header_belongs_to_us()) return true;
    // A segment a configurator made but never began to write (it died
    // before the header) is still a configuration segment.
    if ((perm.mode & 0777) != 0700 || size_ != kSegmentBytes) return false;
    const char* bytes = static_cast<const char*>(base_);
    // The kernel hands out new segments filled with zeros, so one non-zero byte means that
    // somebody has written here.
    for (size_t i = 0; i < sizeof(Header); ++i)
        if (bytes[i]) return false;
    return true;
}

int CvShmConfig::verifyShm() {
    if (!belongsToSystem()) return 0;
    // A writer may take over a segment that was left unfinished, so neither the permission bits
    // nor an odd generation stops it.
    if (mode_ == SHM_WRITE) return 1;
    ipc_perm perm{};
    return getShmPerm(perm) == 0 && (perm.mode & 0777) == 0744 && header_belongs_to_us() &&
           header()->generation % 2 == 0;
}

int CvShmConfig::setShmMode(mode_t mode) {
    if (shm_id_ < 0) return -1;
    // Sealing depends on its order. The checksum goes in while the generation is still odd, then
    // the generation steps to even (5 becomes 6), and the permission bits change last. beginWrite
    // has to come first, as it is what leaves the generation odd.
    if (mode == 0744 && attached() && mode_ == SHM_WRITE && header_belongs_to_us()) {
        Header* h = header();
        h->checksum = checksum_of(static_cast<const char*>(base_) + sizeof(Header), h->payload_size);
        h->generation.fetch_add(1);
    }
    // IPC_SET writes owner and group along with the mode, so the current values are read first and
    // only the nine permission bits are replaced.
    shmid_ds ds{};
    if (shmctl(shm_id_, IPC_STAT, &ds) != 0) return -1;
    ds.shm_perm.mode = (ds.shm_perm.mode & ~0777) | (mode & 0777);
    return shmctl(shm_id_, IPC_SET, &ds);
}

int CvShmConfig::beginWrite() {
    if (!attached() || mode_ != SHM_WRITE || size_ < sizeof(Header)) {
        errno = EINVAL;
        return -1;
    }
    if (setShmMode(0700) != 0) return -1;
    Header* h = header();
    // Must be worked out before the fields below are filled in, which would make any header look
    // like ours. The count then carries on: 4 becomes 5, a 5 left by an interrupted writer stays
    // 5, and a segment without our header starts at 1.
    const bool ours = header_belongs_to_us();
    const uint64_t generation = ours ? h->generation.load() : 0;
    std::memcpy(h->magic, kMagic, sizeof kMagic);
    h->layout = kLayout;
    h->header_size = sizeof(Header);
    h->capacity = size_;
    // Odd from here until the seal: a reader that copies now drops its copy.
    h->generation.store(generation % 2 ? generation : generation + 1);
    h->payload_size = 0;
    h->checksum = 0;
    h->source_offset = h->source_size = 0;
    h->buffer_count = 0;
    return 0;
}

// Adds bytes at the end of the payload and reports where they start: with 100 bytes present, 50
// more get offset 100 and the payload size becomes 150. Callers check the header first. On failure
// neither the payload nor offset changes.
int CvShmConfig::append(const void* bytes, size_t size, uint32_t& offset) {
    Header* h = header();
    // Subtracting cannot wrap, because the header check has bounded payload_size; adding size to
    // it could.
    if (size > size_ - sizeof(Header) - h->payload_size) {
        errno = ENOSPC;
        return -1;
    }
    offset = static_cast<uint32_t>(h->payload_size);
    if (size) std::memcpy(static_cast<char*>(base_) + sizeof(Header) + offset, bytes, size);
    h->payload_size += size;
    return 0;
}

int CvShmConfig::updateConfigSourceData(const std::vector<char>& source) {
    if (!attached() || !header_belongs_to_us()) return -1;
    Header* h = header();
    // append sets the offset in the header directly; the size follows only once the bytes are in
    // place.
    if (append(source.data(), source.size(), h->source_offset) != 0) return -1;
    h->source_size = static_cast<uint32_t>(source.size());
    return 0;
}

int CvShmConfig::writeBuffer(const datum& buffer, CV_Type type) {
    if (!attached() || !header_belongs_to_us() || buffer.dsize < 0) return -1;
    Header* h = header();
    if (h->buffer_count >= kMaxBuffers) {
        errno = ENOSPC;
        return -1;
    }
    // The slot lies beyond the counted ones until buffer_count is raised at the end, so a failed
    // append leaves no half-filled entry in the list.
    auto& slot = h->buffers[h->buffer_count];
    if (append(buffer.dptr, static_cast<size_t>(buffer.dsize), slot.offset) != 0) return -1;
    slot.type = static_cast<uint32_t>(type);
    slot.size = static_cast<uint32_t>(buffer.dsize);
    ++h->buffer_count;
    return 0;
}

// Takes the payload into private memory first, then checks that the generation has not moved and
// that the checksum fits the copy. Use out only when the answer is true: a range that fails late
// leaves it partly filled.
bool CvShmConfig::readContents(Contents& out) {
    if (!verifyShm() || !header_belongs_to_us()) return false;
    const Header* h = header();
    const uint64_t generation = h->generation.load();
    const uint64_t size = h->payload_size;
    const uint64_t checksum = h->checksum;
    const uint32_t count = h->buffer_count;
    if (generation % 2 || count > kMaxBuffers) return false;
    std::vector<char> payload(static_cast<const char*>(base_) + sizeof(Header),
                              static_cast<const char*>(base_) + sizeof(Header) + size);
    auto buffers = h->buffers;
    const uint32_t source_offset = h->source_offset, source_size = h->source_size;
    std::atomic_thread_fence(std::memory_order_acquire);
    if (h->generation.load() != generation || checksum_of(payload.data(), payload.size()) != checksum) return false;
    // The sum is made in 64 bits, since offset 0xFFFFFFFF plus length 1 would wrap to 0 in 32 bits
    // and pass.
    auto within = [&](uint32_t offset, uint32_t length) { return uint64_t(offset) + length <= size; };
    if (!within(source_offset, source_size)) return false;
    out.source.assign(payload.begin() + source_offset, payload.begin() + source_offset + source_size);
    out.buffers.clear();
    for (uint32_t i = 0; i < count; ++i) {
        if (!within(buffers[i].offset, buffers[i].size)) return false;
        out.buffers.emplace_back(static_cast<CV_Type>(buffers[i].type),
                                 std::vector<char>(payload.begin() + buffers[i].offset,
                                                   payload.begin() + buffers[i].offset + buffers[i].size));
    }
    return true;
}

uint64_t CvShmConfig::writeGeneration() const {
    return attached() && header_belongs_to_us() ? header()->generation.load() : 0;
}

// An unreadable list gives the same empty answer as a machine without segments.
std::vector<ShmListing> list_shm_segments() {
    std::vector<ShmListing> found;
    FILE* f = std::fopen("/proc/sysvipc/shm", "r");
    if (!f) return found;
    char line[512];
    if (!std::fgets(line, sizeof line, f)) {  // the column titles
        std::fclose(f);
        return found;
    }
    while (std::fgets(line, sizeof line, f)) {
        long long key = 0;
        int id = -1;
        if (std::sscanf(line, "%lld %d", &key, &id) != 2) continue;
        // The key may be printed signed or unsigned; the cast brings -1 and 4294967295 to the same
        // key, so one comparison covers both.
        const key_t k = static_cast<key_t>(key);
        if (k == 0 || k == static_cast<key_t>(0xFFFFFFFF)) continue;
        found.push_back({k, id});
    }
    std::fclose(f);
    return found;
}
