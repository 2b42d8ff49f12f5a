#include "job/TaskSpawn.h"

#include <unistd.h>

#include <memory>
#include <string>

#include "util/FileDesc.h"
#include "util/Printer.h"
#include "fwork/AllCommands.h"
#include "fwork/ConnectionStream.h"
#include "fwork/MachineQueue.h"
#include "fwork/RouteWords.h"
#include "fwork/TransactionHeader.h"
#include "security/ConnectionAuthenticator.h"
#include "security/DaemonSocket.h"
#include "security/SecuritySettings.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"

namespace {

constexpr int kRequestTimeoutMs = 60000;
constexpr const char* kStartdSocket = "Corv_startd_stream";

FileDesc* connect_startd(const CvCluster& cluster, const string& host) {
    if (same_host_name(host.data(), official_hostname().data())) {
        const std::string path = std::string(cluster.get_comm_directory().data()) + "/" + kStartdSocket;
        string error;
        if (access(path.c_str(), F_OK) == 0) {
            const int fd = connect_daemon_socket(path.c_str(), security_settings(), error);
            if (fd >= 0) return new FileDesc(fd);
        }
    }
    return connect_tcp(host, cluster.get_startd_stream_port(), kRequestTimeoutMs);
}

}  // namespace

int cv_spawn_mpich_task(const char* host, const char* step_id, const char* command, int stdio) {
    CvCluster* cluster = CvConfig::this_cluster;
    if (!cluster || !host || !*host) return CV_SPAWN_NO_STARTD;
    const string target(host);
    std::unique_ptr<FileDesc> connection(connect_startd(*cluster, target));
    if (!connection) return CV_SPAWN_NO_STARTD;
    int answer = CV_SPAWN_NO_STARTD;
    {
        // Reads no byte past the answer's record: what follows is the
        // task's output, which the caller reads from the descriptor.
        ConnectionStream stream(connection.get());
        stream.set_timeout(kRequestTimeoutMs);
        stream.encode();
        TransactionHeader header;
        header.route = make_route_flag(SpawnMpichParallelTaskCmd, CV_XactStartd, 0);
        header.host = official_hostname();
        CredentialReceiver to;
        to.kind = CV_XactStartd;
        to.host = target;
        string error, id(step_id ? step_id : ""), text(command ? command : "");
        int flag = stdio;
        if (!credential_for_connection(connection->fd(), security_settings(), to, header.credential, error) ||
            !header.encode(stream) || !stream.route(id) || !stream.route(text) || !stream.route(flag) ||
            !stream.endofrecord(TRUE))
            return CV_SPAWN_NO_STARTD;
        stream.decode();
        if (!stream.route(answer) || !stream.skiprecord()) return CV_SPAWN_NO_STARTD;
    }
    if (answer != CV_SPAWN_STARTED) return answer < 0 ? answer : CV_SPAWN_REFUSED;
    const int fd = dup(connection->fd());
    return fd >= 0 ? fd : CV_SPAWN_NO_STARTD;
}

void cv_spawn_mpich_error(const char* message) {
    // The commands' trace category: the text is on standard output already.
    dprintfx(0x20000, "%s", message ? message : "");
}
