/*
 * Asks a machine's startd to start something for a running step. Both spawn calls go through
 * ask_startd, which connects, sends header and fields as one record and reads a one-int answer;
 * they differ in the fields they send and in what they make of the answer. The connection is
 * closed with its owner unless a caller duplicates the descriptor first.
 */
#include "job/TaskSpawn.h"

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "util/FileDesc.h"
#include "util/Printer.h"
#include "fwork/AllCommands.h"
#include "fwork/ConnectionStream.h"
#include "config/MachineQueue.h"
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

// Tries the Unix socket only when `host` is this machine and the socket file exists; if that
// connection fails, it falls through to TCP like a remote host.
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

namespace {

// Sends the request `code` with its fields (`fields`) to the startd on
// `host` and reads its one-int answer into `answer`. Answers the connection,
// null when nothing was answered. Reads no byte past the answer's record:
// what may follow belongs to the caller.
std::unique_ptr<FileDesc> ask_startd(unsigned int code, const char* host, const std::function<bool(CvStream&)>& fields,
                                     int& answer) {
    // Without a cluster configuration there is neither a socket directory nor a port to connect
    // to, so the caller gets null, as for an unreachable startd.
    CvCluster* cluster = CvConfig::this_cluster;
    if (!cluster || !host || !*host) return nullptr;
    const string target(host);
    std::unique_ptr<FileDesc> connection(connect_startd(*cluster, target));
    if (!connection) return nullptr;
    ConnectionStream stream(connection.get());
    stream.set_timeout(kRequestTimeoutMs);
    stream.encode();
    TransactionHeader header;
    header.route = make_route_flag(code, CV_XactStartd, 0);
    header.host = official_hostname();
    CredentialReceiver to;
    to.kind = CV_XactStartd;
    to.host = target;
    string error;
    // The order matters: the credential is written into the header before the header is encoded,
    // and endofrecord(TRUE) sends the record at once, since the startd must have all of it before
    // the wait for its answer begins.
    if (!credential_for_connection(connection->fd(), security_settings(), to, header.credential, error) ||
        !header.encode(stream) || !fields(stream) || !stream.endofrecord(TRUE))
        return nullptr;
    // The same stream now turns to reading; route fills `answer` where it wrote the fields before.
    stream.decode();
    if (!stream.route(answer) || !stream.skiprecord()) return nullptr;
    return connection;
}

}  // namespace

// Null texts travel as empty strings. The arguments are copied to locals because route takes a
// variable it can also read into; the lambda's references to them are used only during ask_startd.
int cv_spawn_mpich_task(const char* host, const char* step_id, const char* command, int stdio) {
    string id(step_id ? step_id : ""), text(command ? command : "");
    int flag = stdio;
    int answer = CV_SPAWN_NO_STARTD;
    std::unique_ptr<FileDesc> connection = ask_startd(
        SpawnMpichParallelTaskCmd, host, [&](CvStream& s) { return s.route(id) && s.route(text) && s.route(flag); },
        answer);
    if (!connection) return CV_SPAWN_NO_STARTD;
    // Negative answers pass through unchanged, so -7 stays CV_SPAWN_ALL_STARTED, while 0 or 2
    // becomes CV_SPAWN_REFUSED: the caller would take a value of 0 or more for a descriptor.
    if (answer != CV_SPAWN_STARTED) return answer < 0 ? answer : CV_SPAWN_REFUSED;
    // The task's output follows on the connection.
    const int fd = dup(connection->fd());
    // The duplicate keeps the socket open after `connection` is destroyed on return.
    return fd >= 0 ? fd : CV_SPAWN_NO_STARTD;
}

int cv_spawn_sshd(const char* host, const char* step_id) {
    string id(step_id ? step_id : "");
    int answer = CV_SPAWN_NO_STARTD;
    std::unique_ptr<FileDesc> connection = ask_startd(
        SpawnSSHDCmd, host, [&](CvStream& s) { return s.route(id) != 0; }, answer);
    // A port and a negative answer are both handed on as received.
    return connection ? answer : CV_SPAWN_NO_STARTD;
}

void cv_spawn_mpich_error(const char* message) {
    // The commands' trace category: the text is on standard output already.
    dprintfx(0x20000, "%s", message ? message : "");
}
