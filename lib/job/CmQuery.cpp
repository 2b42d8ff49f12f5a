// The transport of a command's queries to the central manager: one record
// with the transaction header and the request, the answer read from the
// same connection.
#include "job/CmQuery.h"

#include <unistd.h>

#include <memory>
#include <string>

#include "config/ConfigKeywords.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "config/MachineQueue.h"
#include "fwork/RouteWords.h"
#include "fwork/TransactionHeader.h"
#include "job/CvQueryJobs.h"
#include "sdo/CvStream.h"
#include "security/ConnectionAuthenticator.h"
#include "security/DaemonSocket.h"
#include "security/SecuritySettings.h"
#include "util/FileDesc.h"

namespace {

// One minute, applied separately to the TCP connect and to the stream's transfers.
constexpr int kQueryTimeoutMs = 60000;

// Where a daemon kind listens: its Unix socket's name in the communication
// directory, its stream port and its kind in route words and credentials.
struct DaemonListener {
    const char* unix_socket;
    int port;
    int kind;
};

// Returns false and leaves `out` untouched for a daemon kind that is not one of these three.
bool listener_of(int daemon, const CvCluster& cluster, DaemonListener& out) {
    switch (daemon) {
        case CV_CM: out = {"Corv_negotiator_stream", cluster.get_cm_stream_port(), CV_XactCM}; return true;
        case CV_SCHEDD: out = {"Corv_schedd_stream", cluster.get_schedd_stream_port(), CV_XactSchedd}; return true;
        case CV_STARTD: out = {"Corv_startd_stream", cluster.get_startd_stream_port(), CV_XactStartd}; return true;
        default: return false;
    }
}

}  // namespace

int cm_query_exchange(int command, Element& request, string& host, const std::function<int(CvStream&)>& read_answer) {
    return daemon_query_exchange(CV_CM, command, request, host, read_answer);
}

int daemon_query_exchange(int daemon, int command, Element& request, string& host,
                          const std::function<int(CvStream&)>& read_answer) {
    CvCluster* cluster = CvConfig::this_cluster;
    DaemonListener listener{};
    if (!cluster || !listener_of(daemon, *cluster, listener)) return QUERY_CANNOT_CONNECT;
    // Must come before the comparison below, which decides on the Unix socket by host name. The
    // caller sees the name filled in here.
    if (host.length() == 0) host = official_hostname();
    FileDesc* fd = nullptr;
    string error;
    // The Unix socket is tried only for this machine and only when its file exists. If that
    // connect fails, `fd` stays null and the TCP connect below is tried instead.
    if (same_host_name(host.data(), official_hostname().data())) {
        const std::string path = std::string(cluster->get_comm_directory().data()) + "/" + listener.unix_socket;
        if (access(path.c_str(), F_OK) == 0) {
            const int unix_fd = connect_daemon_socket(path.c_str(), security_settings(), error);
            if (unix_fd >= 0) fd = new FileDesc(unix_fd);
        }
    }
    if (!fd) fd = connect_tcp(host, listener.port, kQueryTimeoutMs);
    if (!fd) return QUERY_CANNOT_CONNECT;
    // Owns the descriptor from here on, so each return below frees it. It is declared before the
    // stream and therefore destroyed after it, which keeps the stream's descriptor valid to the
    // end.
    std::unique_ptr<FileDesc> connection(fd);
    CvStream stream(fd, XDR_ENCODE);
    stream.set_timeout(kQueryTimeoutMs);
    TransactionHeader header;
    header.route = make_route_flag(command, listener.kind, 0);
    header.host = official_hostname();
    CredentialReceiver to;
    to.kind = listener.kind;
    to.host = host;
    // The order matters: the credential is stored in the header before the header is encoded, the
    // request follows in the same record, and endofrecord() closes that record. The first failure
    // skips the remaining steps.
    if (!credential_for_connection(fd->fd(), security_settings(), to, header.credential, error) ||
        !header.encode(stream) || !stream.route(request) || !stream.endofrecord(TRUE))
        return QUERY_SEND_FAILED;
    stream.decode();
    // The stream and its connection end when this function returns, so `read_answer` must take
    // what it needs and keep no reference to the stream.
    return read_answer(stream);
}
