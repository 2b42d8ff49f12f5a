// The reading side of the configuration segment: how a program finds the
// segment the configurator built, checks that it is complete and current,
// and builds its configuration objects from it instead of reading the
// files. Anything short of a verified, current segment sends the program
// to the files, so a missing or stale segment costs a reading, never a
// wrong configuration.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "config/ConfigSegmentForm.h"
#include "config/CvConfig.h"
#include "config/CvShmConfig.h"
#include "config/MasterConfigData.h"
#include "util/Printer.h"

MasterConfigData* CvConfig::masterConfig() { return MasterConfigData::read(get_corv_cfg()); }

CvShmConfig* CvConfig::getShm(uint64_t mask) {
    std::unique_ptr<MasterConfigData> master(masterConfig());
    if (!master) return nullptr;
    const key_t key = master->firstShmKey(environment_is_trusted());
    if (key == -1 || key == 0) return nullptr;
    auto* shm = new CvShmConfig(key, CvShmConfig::SHM_READ);
    if (shm->attachShm() != 0 || !shm->verifyShm()) {
        dprintfx(mask, "No complete configuration segment under the key 0x%08x.\n", static_cast<unsigned>(key));
        releaseShm(shm);
        return nullptr;
    }
    return shm;
}

int CvConfig::readFromShm(CvShmConfig* shm, const string& path, ConfigErrors& errors) {
    CvShmConfig::Contents contents;
    if (!shm || !shm->readContents(contents)) return 0;
    ConfigSourceData stored;
    if (!stored.decode(contents.source) || !(stored.config_path == path)) return 0;
    std::vector<string> paths;
    for (const auto& f : stored.files) paths.push_back(f.path);
    if (!(ConfigSourceData::of(stored.config_path, paths) == stored)) return 0;
    RawConfig raw;
    string why;
    if (!decode_config_buffers(contents.buffers, raw, why)) {
        errors.add(string("configuration segment"), 0, "%s", why.data());
        return -1;
    }
    return read_config(raw, errors) ? 1 : -1;
}

void CvConfig::releaseShm(CvShmConfig*& shm) {
    delete shm;
    shm = nullptr;
}

int CvConfig::load_configuration(const string& path, ConfigErrors& errors) {
    if (CvShmConfig* shm = getShm(D_CONFIGURATOR)) {
        ConfigErrors from_segment;
        const int taken = readFromShm(shm, path, from_segment);
        releaseShm(shm);
        if (taken == 1) {
            dprintfx(D_CONFIGURATOR, "The configuration was taken from the configuration segment.\n");
            return 1;
        }
        if (taken < 0) dprintfx(D_ALWAYS, "The configuration segment cannot be used: %s", from_segment.text().data());
    }
    if (path.length() == 0) return 0;
    return read_config(path.data(), errors);
}

int CvConfig::runConfigurator(const string& program) {
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        execl(program.data(), program.data(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
