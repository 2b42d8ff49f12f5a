// The fair-share order: the administrator, scheduler and fair-share tests
// before the request is read, then the save, or the reset with its optional
// restore and the orders to the schedds.
#include "FairShareOrderInboundTransaction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "fairshare/FairShareState.h"
#include "fairshare/cmFairShare.h"
#include "job/CvFairShareParms.h"
#include "machines/cmMachine.h"
#include "outbound/FairShareOrderOutboundTransaction.h"
#include "process/ConnectionServer.h"
#include "sdo/CvStream.h"
#include "sdo/Element.h"
#include "steps/JobControlServices.h"
#include "util/PeerText.h"
#include "util/Printer.h"

namespace {

constexpr const char* kSignature = "FairShareOrderInboundTransaction::do_command";

// An absolute path none of whose components is "..".
bool absolute_without_dotdot(const char* path) {
    if (path[0] != '/') return false;
    for (const char* at = path; (at = strstr(at, "..")) != nullptr; at += 2) {
        const bool starts = at[-1] == '/';
        const bool ends = at[2] == '\0' || at[2] == '/';
        if (starts && ends) return false;
    }
    return true;
}

bool plain_file_name(const char* name) {
    return name[0] != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

cmFairShareHashtable* central_table() {
    FairShareState* state = fairshare::state();
    return state ? state->globalCMFairShareHashtable : nullptr;
}

string shown(const string& text) { return peer_text(text.data()); }

}  // namespace

FairShareOrderInboundTransaction::~FairShareOrderInboundTransaction() {
    if (JobControlServices* daemon = JobControlServices::current()) daemon->tapNegotiator();
    delete fair_share_request;
}

void FairShareOrderInboundTransaction::do_command() {
    dprintfx(D_ALWAYS, "FAIRSHARE: Got FairShareOrderCmd from API\n");
    dprintfx(D_FUNC_ENTRY, "@@@ FairShareOrder\n");
    const ConnectionPeer* peer = cv_connection_peer();
    dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareOrderCmd: requestor=%s, isCVadmin=%s, securityId=%s\n",
             CmdUser.data(), is_administrator(CmdUser) ? "true" : "false",
             peer ? std::to_string(peer->origin.identity.uid).c_str() : "");
    if (const int refused = refusal()) {
        finish_request();
        send_reply(refused);
        return;
    }
    fair_share_request = new CvFairShareParms(CMD_FROM_USER);
    stream->decode();
    Element* into = fair_share_request;
    if (!Element::route_decode(*stream, into)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_TRANSMIT: Cannot receive fair_share_request.\n");
        finish_request();
        send_reply(kNotReceived);
        return;
    }
    finish_request();
    fair_share_request->printData();
    int result = 0;
    if (fair_share_request->operation == FAIR_SHARE_SAVE)
        result = save();
    else if (fair_share_request->operation == FAIR_SHARE_RESET)
        result = reset();
    send_reply(result);
}

int FairShareOrderInboundTransaction::refusal() {
    if (!is_administrator(CmdUser)) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: API_NO_PERMISSION: %s is not a Corvane administrator.\n",
                 CmdUser.data());
        return kNoPermission;
    }
    const CvCluster* cluster = CvConfig::this_cluster;
    if (!cluster || !cluster->isBackfill()) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: API_NOT_SUPPORTED: Fair Share Scheduling does not support "
                 "the %s scheduler.\n",
                 cluster ? cluster->get_scheduler_type_str().data() : "");
        return kNotSupported;
    }
    if (!cmFairShare::isOn()) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_NOT_ENABLED: Fair Share Scheduling is not turned on.\n");
        return kNotEnabled;
    }
    return 0;
}

int FairShareOrderInboundTransaction::save() {
    const string& dir = fair_share_request->savedir;
    const string& name = fair_share_request->savefile;
    if (dir.length() == 0) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: savedir is not specified.\n");
        return kCannotWrite;
    }
    if (name.length() == 0) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: savefile is not generated.\n");
        return kCannotWrite;
    }
    // The daemon writes with its own rights: only a plain name in an
    // absolute directory, never a path that climbs out of it.
    if (!absolute_without_dotdot(dir.data()) || !plain_file_name(name.data())) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: %s/%s is not a plain file name in an "
                 "absolute directory.\n",
                 shown(dir).data(), shown(name).data());
        return kCannotWrite;
    }
    string path = dir;
    path += "/";
    path += name;
    // A new file only: an existing file or a link at the name is never
    // written through, and only the daemon's user may read the copy.
    const int fd = open(path.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    FILE* file = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!file) {
        const int error = errno;
        if (fd >= 0) {
            close(fd);
            unlink(path.data());
        }
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: Failed to open %s for write, errno=%d\n",
                 shown(path).data(), error);
        return kCannotWrite;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareOrderCmd: Save fair share data in the CM to file %s\n", shown(path).data());
    cmFairShareHashtable* table = central_table();
    int error = table ? table->saveToFile(file) : EIO;
    if (fclose(file) != 0 && error == 0) error = errno ? errno : EIO;
    if (error != 0) {
        unlink(path.data());
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_WRITE_FILE: Failed to save data to %s, errno=%d\n",
                 shown(path).data(), error);
        return kCannotWrite;
    }
    return 0;
}

namespace {

// The save file, opened for reading without following a link, when it is a
// regular file of at most `limit` bytes; null (logged) otherwise.
FILE* open_save_file(const string& path, long limit, int& error) {
    const int fd = open(path.data(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > limit) {
        close(fd);
        error = EINVAL;
        return nullptr;
    }
    FILE* file = fdopen(fd, "r");
    if (!file) {
        error = errno;
        close(fd);
    }
    return file;
}

void release_machines(Vector<cmMachine*>& machines) {
    for (int i = 0; i < machines.size(); ++i) machines[i]->rel_ref(kSignature);
    machines.clear();
}

}  // namespace

int FairShareOrderInboundTransaction::reset() {
    cmFairShareHashtable* table = central_table();
    if (!table) return 0;
    Vector<cmMachine*> up(0, 5);
    Vector<string> down(0, 5);
    table->checkSchedds(up, down);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Schedd machines known to the CM: %d up and %d down.\n", kSignature,
             up.size(), down.size());
    if (down.size() > 0) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: %d Schedd machines known to the CM is down. The request "
                 "can't be processed.\n",
                 down.size());
        release_machines(up);
        return kScheddsDown;
    }
    if (up.size() == 0) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: FairShareOrderCmd: No Schedd machine is known to the CM right now. The request "
                 "can't be processed.\n");
        return 0;
    }
    std::shared_ptr<FairShareHashtable> restored;
    const string& path = fair_share_request->savefile;
    if (path.length() > 0) {
        if (!absolute_without_dotdot(path.data())) {
            dprintfx(D_ALWAYS,
                     "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_READ_FILE: %s is not an absolute path without "
                     "\"..\".\n",
                     shown(path).data());
            release_machines(up);
            return kCannotRead;
        }
        int error = 0;
        FILE* file = open_save_file(path, kMaxSaveFileBytes, error);
        if (!file) {
            dprintfx(D_ALWAYS,
                     "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_READ_FILE: Failed to open %s for read, errno=%d\n",
                     shown(path).data(), error);
            release_machines(up);
            return kCannotRead;
        }
        dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareOrderCmd: Restore fair share data from file %s\n", shown(path).data());
        string name("FairShareHashtableWithDataRestoredFrom");
        name += path;
        restored = cmFairShareHashtable::restoreFromFile(file, name);
        fclose(file);
        if (!restored) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: FairShareOrderCmd: API_CANT_READ_FILE: Failed to read data from %s\n",
                     shown(path).data());
            release_machines(up);
            return kCannotRead;
        }
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: FairShareOrderCmd: Clear globalCMFairShareHashtable for %s.\n",
             restored ? "RESTORE" : "RESET");
    table->clear(kSignature);
    for (int i = 0; i < up.size(); ++i) {
        const bool restore = restored && i == 0;
        cmMachine* schedd = up[i];
        auto* order = new FairShareOrderOutboundTransaction(
            restore ? FairShareOrderOutboundTransaction::kRestore : FairShareOrderOutboundTransaction::kReset,
            restore ? restored : nullptr, schedd->name);
        schedd->queueSchedd(order);
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s order has been sent to Schedd %s\n", kSignature,
                 restore ? "RESTORE" : "RESET", schedd->name.data());
    }
    release_machines(up);
    return 0;
}
