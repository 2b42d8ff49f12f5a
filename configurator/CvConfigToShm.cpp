// The configurator's work on the segment: choosing the key, reading the
// source, writing the segment under its lock, recording a changed key in
// the master configuration file. Every way out of read() releases the
// segment and its lock (the handle's destructor), so no failure leaves a
// segment locked for the next configurator.
#include "CvConfigToShm.h"

#include <fcntl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "Configurator.h"
#include "config/ConfigSegmentForm.h"
#include "config/CvClass.h"
#include "config/CvClassUser.h"
#include "config/CvCluster.h"
#include "config/CvGroup.h"
#include "config/CvMachineGroup.h"
#include "config/CvUser.h"
#include "config/StanzaText.h"
#include "config/CvConfig.h"
#include "config/CvShmConfig.h"
#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "util/FileDesc.h"
#include "job/CvError.h"
#include "util/Printer.h"

namespace {

constexpr char kName[] = "Corv_configurator";
constexpr char kReadSignature[] = "virtual int CvConfigToShm::read(CV_Type)";
constexpr int kLastSeed = 255;

// Throws a heap object that the catcher must delete, as Configurator::guarded() does. `fmt` must
// take exactly one string argument.
[[noreturn]] void fail(const char* fmt, const char* arg) {
    string text;
    text.sprintf(fmt, arg);
    throw new CvError(text);
}

// The route word of an in-memory buffer: the command code, CV_XactBuf in
// bits 24 to 27 and CV_XactConfigurator in bits 28 to 31.
unsigned int buffer_route_word(int command) { return static_cast<unsigned int>(command) | (10u << 24) | (13u << 28); }

// The master configuration file comes first, so its state is part of what isUpToDate() compares,
// along with the files the configuration was read from.
std::vector<string> source_paths(const MasterConfigData& master, const RawConfig& raw) {
    std::vector<string> paths{master.master_config_file};
    for (const string& f : raw.files) paths.push_back(f);
    return paths;
}

}  // namespace

// Takes ownership of `master`, which is deleted with this object. Null is accepted here, but
// read() throws on it.
CvConfigToShm::CvConfigToShm(MasterConfigData* master, int flags) : master_(master), flags_(flags) {}

CvConfigToShm::~CvConfigToShm() = default;

void CvConfigToShm::refuseDatabaseSource() const {
    std::fprintf(stderr,
                 "%s: The master configuration file %s names the configuration database (CorvDB) as the source of "
                 "the configuration; this installation reads the configuration from files only.\n",
                 kName, master_->master_config_file.data());
    throw ConfiguratorExit{1};
}

// Attaches the segment of `key` for writing with its lock held, moving on
// to the keys of seeds 2 to 254 while a key's segment is not ours.
CvShmConfig* CvConfigToShm::attachSegment(key_t& key, bool& key_modified) {
    // The first pass tests the key handed in; `next_seed` is the seed to try after it. The pass
    // with 3 tests seed 2, and the pass with 255 tests seed 254 and then gives up, so at most 254
    // keys are tried. Each pass builds a fresh handle, because a handle is bound to its key.
    for (int next_seed = 2;; ++next_seed) {
        auto* shm = new CvShmConfig(key, CvShmConfig::SHM_WRITE);
        bool usable = false;
        if (key == -1) {
            std::fprintf(stderr, "%s: No key can be made from %s: %s\n", kName, master_->shmkey_pathname.data(),
                         std::strerror(errno));
        } else if (shm->lock() != 0 || shm->attachShm() != 0) {
            std::fprintf(stderr, "%s: Cannot attach the configuration segment 0x%08x: %s\n", kName,
                         static_cast<unsigned>(key), std::strerror(errno));
        } else {
            // Verified with the lock already held, so a configurator that honours the lock cannot
            // be halfway through writing the segment.
            usable = shm->verifyShm() != 0;
        }
        // The caller receives the handle locked and attached and must delete it to release both.
        if (usable) return shm;
        // Done before the give-up test, since fail() throws and would otherwise leave this handle
        // and its lock behind.
        delete shm;  // detaches and unlocks
        if (next_seed == kLastSeed) {
            std::fprintf(stderr, "Reach the max retry count of generate shm key!\n");
            fail("%s: Reach the max retry count of generate shm key!", kReadSignature);
        }
        key = master_->generateShmKey(next_seed);
        // Tells read() to record the new key in the master configuration file, where later runs
        // can find it.
        key_modified = true;
    }
}

// Current means three things: mode 0744, which writeSegment() sets as its last step; source data
// that decode and name the same configuration path; and equality with source data computed afresh
// from the stored file list. Any failure on the way answers false, which merely costs a rewrite.
bool CvConfigToShm::isUpToDate(CvShmConfig* shm, const string& path) {
    CvShmConfig::Contents contents;
    ipc_perm perm{};
    // A segment that deleteShm() has marked 0700 fails this test and is written again.
    if (shm->getShmPerm(perm) != 0 || (perm.mode & 0777) != 0744 || !shm->readContents(contents)) return false;
    ConfigSourceData stored;
    if (!stored.decode(contents.source) || !(stored.config_path == path)) return false;
    std::vector<string> paths;
    for (const auto& f : stored.files) paths.push_back(f.path);
    return ConfigSourceData::of(path, paths) == stored;
}

void CvConfigToShm::readSource(RawConfig& raw, const string& path) {
    if (master_->source_is(MasterConfigData::SOURCE_IS_DB)) refuseDatabaseSource();
    if (!master_->source_is(MasterConfigData::SOURCE_IS_FILES)) {
        // A source that is neither files, server nor database ends here with an exception.
        if (!master_->source_is(MasterConfigData::SOURCE_IS_SERVER)) fail("%s: Wrong source type.\n", kReadSignature);
        getRawConfigFromServer(raw);
        return;
    }
    ConfigErrors errors;
    // The two calls report failure in opposite ways: read_config_file() by a nonzero result,
    // read_config() by false. The first fills `raw`, the second builds the configuration objects
    // from it, and both add to the same error list.
    if (read_config_file(path.data(), raw, errors) || !CvConfig::read_config(raw, errors)) {
        string text;
        text.sprintf("%s: The configuration %s cannot be read:\n%s", kName, path.data(), errors.text().data());
        throw new CvError(text);
    }
}

void CvConfigToShm::writeSegment(CvShmConfig* shm, const RawConfig& raw, const string& path) {
    std::vector<std::vector<char>> buffers;
    string why;
    // Everything is encoded before the segment is touched, so a configuration that cannot be
    // encoded leaves the existing contents alone.
    if (!encode_config_buffers(raw, buffer_route_word(ShmCmd), buffers, why)) {
        string text;
        text.sprintf("%s: %s\n", kName, why.data());
        throw new CvError(text);
    }
    const std::vector<char> source = ConfigSourceData::of(path, source_paths(*master_, raw)).encode();
    // The steps run in this order and stop at the first failure: begin, source data, then the
    // buffers by index.
    bool written = shm->beginWrite() == 0 && shm->updateConfigSourceData(source) == 0;
    for (int b = 0; written && b < kConfigBufferCount; ++b) {
        // The datum only borrows the buffer's memory, so `buffers` must outlive the write.
        datum d{buffers[b].data(), static_cast<int>(buffers[b].size())};
        written = shm->writeBuffer(d, config_buffer_type(b)) == 0;
    }
    // The mode is set last and only after every write succeeded. isUpToDate() takes 0744 as a sign
    // of a finished segment, so setting it earlier could let a partial one pass as current.
    if (!written || shm->setShmMode(0744) != 0) {
        string text;
        text.sprintf("%s: Cannot write the configuration segment 0x%08x: %s\n", kName,
                     static_cast<unsigned>(shm->key()), std::strerror(errno));
        throw new CvError(text);
    }
}

// With CV_MaxType the segment is refreshed; with another type it is left unwritten and the stanzas
// are printed instead. Either way the source is read while the lock is held, unless the segment
// proved current.
int CvConfigToShm::read(CV_Type type) {
    if (!master_) fail("%s: Unable to obtain master configuration data.\n", kName);
    if (master_->source_is(MasterConfigData::SOURCE_IS_DB)) refuseDatabaseSource();
    const string path = CvConfig::config_file_path();
    key_t key = master_->firstShmKey(environment_is_trusted());
    bool key_modified = false;
    std::unique_ptr<CvShmConfig> shm(attachSegment(key, key_modified));
    ipc_perm perm{};
    // CORV_CONFIG counts only for a trusted caller, so others cannot suppress the cleanup below by
    // setting it.
    const char* private_config = environment_is_trusted() ? std::getenv("CORV_CONFIG") : nullptr;
    // Mode 0700 is the mark deleteShm() puts on a segment it is removing. The other segments are
    // cleared, but `key` is spared because this handle holds it locked. The test must come before
    // writeSegment(), which changes the mode to 0744.
    if (shm->getShmPerm(perm) == 0 && (perm.mode & 0777) == 0700 && !private_config) deleteShm(key, nullptr, nullptr);
    // A server's configuration cannot be told current: it is asked again.
    const bool from_server = !master_->source_is(MasterConfigData::SOURCE_IS_FILES);
    if (type == CV_MaxType && !from_server && isUpToDate(shm.get(), path)) {
        // Lets go of the lock early, since nothing will be written. Default flags (1) then return
        // 0; with -r (3) the source is still read and sent, and the null handle ends the run after
        // that.
        shm.reset();
        if (!(flags_ & (Configurator::RAW | Configurator::PROCESS))) return 0;
    }
    RawConfig raw;
    readSource(raw, path);
    if (flags_ & Configurator::RAW) sendRawConfigBuffs(prepareRawConfigBuffers(raw));
    if (!shm) return 0;
    if (key_modified) {
        string why;
        // Must precede writeSegment(). That call computes the source data from the master file,
        // which is replaced here; data computed before the replacement would describe the old file
        // and could make the next run find the segment outdated.
        if (saveShmKey(key, master_->master_config_file, why) != 0) {
            string text;
            text.sprintf("%s: The key 0x%08x cannot be recorded in %s: %s\n", kName, static_cast<unsigned>(key),
                         master_->master_config_file.data(), why.data());
            throw new CvError(text);
        }
    }
    if (type == CV_MaxType)
        writeSegment(shm.get(), raw, path);
    else
        displayConfStanza(type);
    return 0;
}

// Prints every stanza of `type` in name order ("default" where its name
// puts it); machine groups show their default first. The text goes out as
// it stands (a "%" in a value is no format).
std::vector<std::vector<char>> CvConfigToShm::prepareRawConfigBuffers(const RawConfig& raw) {
    std::vector<std::vector<char>> buffers;
    string why;
    std::vector<char> statements, expressions;
    // The same encoder serves the segment, but with ShmCmd in the route word instead of RawCfgCmd.
    const unsigned int word = buffer_route_word(RawCfgCmd);
    if (!encode_config_buffers(raw, word, buffers, why) || !encode_config_strings(raw, word, statements, expressions, why)) {
        string text;
        text.sprintf("%s: %s\n", kName, why.data());
        throw new CvError(text);
    }
    // The two string containers follow the segment buffers, statements before expressions, and
    // sendRawConfigBuffs() keeps that order.
    buffers.push_back(std::move(statements));
    buffers.push_back(std::move(expressions));
    return buffers;
}

namespace {

// A block size from the environment (trusted callers only), within bounds.
unsigned int block_size(const char* variable) {
    constexpr unsigned long kLeast = 512, kMost = 1u << 20;
    const char* text = environment_is_trusted() ? std::getenv(variable) : nullptr;
    if (!text || !*text) return NetRecordStream::DEFAULT_BLOCK_SIZE;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    // Trailing characters give the least size, so "4k" yields 512, as does "100". "4096" is kept,
    // while "2000000" and numbers too large for strtoul are cut to 1048576.
    if (*end || value < kLeast) return kLeast;
    return static_cast<unsigned int>(value > kMost ? kMost : value);
}

}  // namespace

void CvConfigToShm::sendRawConfigBuffs(const std::vector<std::vector<char>>& buffers) {
    static const char kSignature[] = "void Configurator::sendRawConfigBuffs(SimpleVector<datum>&)";
    // The stream gets a duplicate, so closing it leaves descriptor 1 open for later output.
    FileDesc output(dup(1));
    CvStream stream(&output, XDR_ENCODE, block_size("CV_XDR_SEND_BLOCKSIZE"), block_size("CV_XDR_RECV_BLOCKSIZE"));
    dprintfx(D_CONFIGURATOR, "Writing count of raw buffers to parent.\n");
    int count = static_cast<int>(buffers.size());
    // The count travels in a record of its own, so the reader knows how many buffers to decode
    // from the next one.
    if (!stream.route(count) || !stream.endofrecord(1))
        fail("%s: Unable to send count of raw buffers to parent.\n", kSignature);
    for (const std::vector<char>& b : buffers) {
        datum d{const_cast<char*>(b.data()), static_cast<int>(b.size())};
        if (!stream.route(&d))
            fail("%s: Error occurred during transmission of raw config buffer to the parent process.\n", kSignature);
    }
    // One record end closes all the buffers together; ending the record inside the loop would
    // change the format.
    if (!stream.endofrecord(1))
        fail("%s: Error occurred during transmission of raw config buffer to the parent process.\n", kSignature);
}

void CvConfigToShm::displayConfStanza(CV_Type type) {
    struct Display {
        CV_Type type;
        const char* word;
        // Tables are held as functions and called only for the matching row. Class is the one type
        // with a second table, for its user entries.
        const KeywordTable& (*table)();
        const KeywordTable& (*sub_table)();
    };
    static const Display displays[] = {
        {CV_ClassType, "class", CvClass::keyword_table, CvClassUser::keyword_table},
        {CV_UserType, "user", CvUser::keyword_table, nullptr},
        {CV_GroupType, "group", CvGroup::keyword_table, nullptr},
        {CV_ClusterType, "cluster", CvCluster::mcluster_keyword_table, nullptr},
        {CV_MachineGroupType, "machine_group", CvMachineGroup::keyword_table, nullptr},
    };
    for (const Display& d : displays) {
        if (d.type != type) continue;
        std::vector<CvConfig*> stanzas = CvConfig::stanzas_of(type);
        // A stable partition keeps the remaining names in order: alpha, default, zeta becomes
        // default, alpha, zeta.
        if (type == CV_MachineGroupType)
            std::stable_partition(stanzas.begin(), stanzas.end(),
                                  [](CvConfig* s) { return s->name == "default"; });
        string text;
        for (CvConfig* stanza : stanzas) {
            const KeywordTable* sub = d.sub_table ? &d.sub_table() : nullptr;
            stanza_text(*stanza, d.word, d.table(), sub, text);
            // Releases the reference held on each listed stanza, after its text has been copied
            // into `text`.
            stanza->rel_ref("CvConfigToShm::displayConfStanza");
        }
        std::fputs(text.data(), stdout);
        std::fflush(stdout);
    }
}

// The new contents go to a temporary file that is renamed over the old one, so a reader sees
// either the old file or the complete new one.
int CvConfigToShm::saveShmKey(key_t key, const string& master_file, string& why) {
    std::ifstream in(master_file.data());
    if (!in) {
        why = std::strerror(errno);
        return -1;
    }
    std::stringstream whole;
    whole << in.rdbuf();
    std::string text = whole.str();
    const size_t at = text.find("CorvConfigShmKey");
    if (at != std::string::npos) {
        const size_t begin = text.rfind('\n', at);
        // Removes the whole old line with its newline. In "A = 1\nCorvConfigShmKey = 5\nB = 2\n"
        // the word is at 6, the newline before it at 5 and the one after it at 26, so 21
        // characters go from position 6. Without a newline before it the line starts at 0; without
        // one after it the rest of the text goes.
        const size_t line_start = begin == std::string::npos ? 0 : begin + 1;
        const size_t end = text.find('\n', at);
        text.erase(line_start, end == std::string::npos ? std::string::npos : end - line_start + 1);
    }
    // Without this the key would be appended to an unfinished last line.
    if (!text.empty() && text.back() != '\n') text += '\n';
    char line[64];
    // Written as a signed number, so key 0x80000001 appears as -2147483647.
    std::snprintf(line, sizeof line, "CorvConfigShmKey = %d\n", static_cast<int>(key));
    text += line;

    struct stat st {};
    if (stat(master_file.data(), &st) != 0) {
        why = std::strerror(errno);
        return -1;
    }
    // Placed beside the master file because rename() cannot cross file systems.
    std::string temp = std::string(master_file.data()) + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) {
        why = std::strerror(errno);
        return -1;
    }
    // A failed change of owner is tolerated for a process that is not root, which may not give
    // files away. The mode follows the owner, because changing the owner can clear set-id bits.
    bool ok = fchown(fd, st.st_uid, st.st_gid) == 0 || geteuid() != 0;
    ok = ok && fchmod(fd, st.st_mode & 07777) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        // An interrupted write is repeated and a short one continues from `done`; a write of zero
        // bytes counts as failure, so the loop cannot spin.
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the real name on an
    // incomplete file.
    ok = ok && fsync(fd) == 0;
    // Kept because close() may overwrite errno. The descriptor is closed even after a failure.
    const int saved = errno;
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp.c_str(), master_file.data()) == 0) return 0;
    // If `ok` still holds, rename() failed and errno is its own; otherwise the saved error is
    // used, or EIO if there was none. The text is made before unlink() can change errno.
    why = std::strerror(ok ? errno : saved ? saved : EIO);
    unlink(temp.c_str());
    return -1;
}
