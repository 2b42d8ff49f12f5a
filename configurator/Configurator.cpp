// The configurator's command line and modes. The program runs set-user-id
// root: the plain refresh is open to every program, while the modes that
// remove segments, signal the master or show the configuration are for
// root and the configured administrators only. Settings from the
// environment are taken only from a caller whose real uid is 0.
#include "Configurator.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "CvConfigToShm.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "job/CvError.h"
#include "util/CvGetOpt.h"
#include "util/VersionLine.h"

namespace {

constexpr char kOptions[] = "crdpsvu:D:";

// Matching ignores case. A null or unknown word gives CV_MaxType, which callers read as "no type
// to display", so read() refreshes the segment.
CV_Type display_type_of(const char* word) {
    static const std::pair<const char*, CV_Type> types[] = {
        {"class", CV_ClassType},         {"user", CV_UserType},       {"group", CV_GroupType},
        {"mach_group", CV_MachineGroupType}, {"cluster", CV_ClusterType},
    };
    for (const auto& [name, type] : types)
        if (word && stricmp(word, name) == 0) return type;
    return CV_MaxType;
}

int update_option_of(const char* word) {
    if (std::strcmp(word, "reconfig") == 0) return Configurator::UPDATE_RECONFIG;
    if (std::strcmp(word, "stop") == 0) return Configurator::UPDATE_STOP;
    if (std::strcmp(word, "recycle") == 0) return Configurator::UPDATE_RECYCLE;
    return Configurator::UPDATE_NONE;
}

// The name belongs to the real uid, since the effective uid is root for everyone in a set-user-id
// program. A failed lookup and a uid without an entry both give an empty string, which
// callerMayAdminister() refuses. The name lies in the local buffer and must be copied out before
// returning.
std::string caller_login() {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) != 0 || !found) return "";
    return found->pw_name;
}

}  // namespace

// Both are defined here because the header only forward-declares CvConfigToShm, and destroying the
// unique_ptr member needs the complete type.
Configurator::Configurator() = default;
Configurator::~Configurator() = default;

int Configurator::usage() {
    std::printf("Usage: %s [-v] [-c] [-r] [-p] [-s] [-u <keyword>]\n", program_name);
    std::printf("This binary should only ever be invoked from a Corvane process. \n");
    return 2;
}

int Configurator::initialize(int argc, char** argv) {
    if (argc > 0 && argv[0]) {
        const char* slash = std::strrchr(argv[0], '/');
        // Points into argv and is not owned: "/usr/bin/x" yields "x". A null argv[0] keeps the
        // default name.
        program_name = slash ? slash + 1 : argv[0];
    }
    CvGetOpt options(argc, argv, kOptions);
    int letter = 0;
    while (options.next(&letter) != -1) {
        switch (letter) {
            case 'c': config_flags |= CHECK; break;
            case 'r': config_flags |= RAW; break;
            case 'd': config_flags |= DELETE; break;
            case 'p': config_flags |= PROCESS; break;
            case 's': config_flags |= REGISTER; break;
            case 'u':
                if (!options.value()) return usage();
                // Assigns rather than adds, so options before -u are dropped: "-r -u stop" leaves
                // 32, while "-u stop -r" leaves 34.
                config_flags = UPDATE;
                update_option = update_option_of(options.value());
                break;
            case 'D': {
                const CV_Type type = display_type_of(options.value());
                // An unknown word keeps the type that an earlier -D chose.
                if (type != CV_MaxType) disp_stanza_type = type;
                break;
            }
            // Returns at once, so options after -v are not looked at.
            case 'v': print_version_line(stdout, "Corv_configurator"); return 0;
            default: {
                std::string line;
                for (int i = 0; i < argc; ++i) line += std::string(argv[i]) + " ";
                std::printf("%s\n", line.c_str());
                return usage();
            }
        }
    }
    return -1;
}

// Root, or a login the configuration names in ADMINISTRATOR_LIST.
bool Configurator::callerMayAdminister() {
    // The real uid is tested because the effective one would make every caller look like root.
    if (getuid() == 0) return true;
    const std::string me = caller_login();
    ConfigErrors errors;
    if (me.empty() || !CvConfig::read_config(CvConfig::config_file_path().data(), errors) || !CvConfig::this_cluster)
        return false;
    // Logins are compared exactly, with case. An unreadable configuration or a missing cluster has
    // already refused the caller above.
    const Vector<string>& admins = CvConfig::this_cluster->get_administrator_list();
    for (int i = 0; i < admins.size(); ++i)
        if (me == admins[i].data()) return true;
    return false;
}

// CvError is thrown as a heap pointer, so this function owns and deletes it; the exit code is then
// 8. ConfiguratorExit carries its own code and its message is already printed. Exceptions of other
// types pass through.
template <class F>
int Configurator::guarded(F&& mode) {
    try {
        return mode();
    } catch (CvError* error) {
        error->explain(1);
        delete error;
        return 8;
    } catch (ConfiguratorExit& exit) {
        return exit.code;
    }
}

int Configurator::run() {
    // The default CHECK bit, REGISTER and PROCESS need no rights; a display type does, though it
    // sets no flag bit.
    const bool administers = (config_flags & (DELETE | UPDATE | RAW)) || disp_stanza_type != CV_MaxType;
    if (administers && !callerMayAdminister()) {
        std::fprintf(stderr,
                     "%s: Only root or a Corvane administrator may remove the configuration segments, signal the "
                     "master or show the configuration.\n",
                     "Corv_configurator");
        return 1;
    }
    config = std::make_unique<CvConfigToShm>(CvConfig::masterConfig(), config_flags);
    // DELETE is tested first, so "-u stop -d" (flags 36) removes the segments and signals nobody.
    if (config_flags & DELETE) return deleteShm();
    if (config_flags & UPDATE) return updateShm();
    return refreshShm();
}

int Configurator::refreshShm() {
    return guarded([&] { return config->read(disp_stanza_type); });
}

int Configurator::updateShm() {
    // A negative result, a signal that could not be sent, becomes exit code 1.
    return guarded([&] { return config->updateShm(update_option) < 0 ? 1 : 0; });
}

int Configurator::deleteShm() {
    return guarded([&] {
        // Refused before anything is deregistered or removed. The pointer is tested because a
        // machine may have no master configuration file.
        if (config->master() && config->master()->source_is(MasterConfigData::SOURCE_IS_DB))
            config->refuseDatabaseSource();
        config->deregisterLocalHost();
        int rm_sem_cnt = 0, rm_shm_cnt = 0;
        config->deleteShm(0, &rm_sem_cnt, &rm_shm_cnt);
        char host[256] = "";
        // One byte is held back, so a name cut short still ends in the zero set by the
        // initializer.
        gethostname(host, sizeof host - 1);
        std::printf(
            "%s: %d Corvane configuration semaphores and %d Corvane shared memory segments have been removed "
            "from %s.\n",
            "cvctl", rm_sem_cnt, rm_shm_cnt, host);
        return 0;
    });
}
