// The command side of the job-control requests: one transaction to the
// central manager carrying one parameter element, answered by one integer.
#include "job/CvJobControl.h"

#include <unistd.h>

#include <memory>
#include <string>

#include "config/ConfigKeywords.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "fwork/Acknowledgement.h"
#include "fwork/AllCommands.h"
#include "fwork/CvStream.h"
#include "fwork/MachineQueue.h"
#include "fwork/RouteWords.h"
#include "fwork/TransactionHeader.h"
#include "job/CtlParms.h"
#include "job/CvCancelParms.h"
#include "job/CvHoldParms.h"
#include "sdo/Element.h"
#include "security/ConnectionAuthenticator.h"
#include "security/DaemonSocket.h"
#include "security/SecuritySettings.h"
#include "util/FileDesc.h"

namespace {

constexpr int kRequestTimeoutMs = 60000;
constexpr const char* kNegotiatorSocket = "Corv_negotiator_stream";

// Where a request goes: the daemon kind, its Unix socket in the
// communication directory (null: it has none) and its stream port.
struct RequestReceiver {
    CV_RouteDaemon kind;
    const char* socket_name;
    int port;
};

FileDesc* connect_receiver(const CvCluster& cluster, const string& host, const RequestReceiver& receiver) {
    if (receiver.socket_name && same_host_name(host.data(), official_hostname().data())) {
        const std::string path = std::string(cluster.get_comm_directory().data()) + "/" + receiver.socket_name;
        string error;
        if (access(path.c_str(), F_OK) == 0) {
            const int fd = connect_daemon_socket(path.c_str(), security_settings(), error);
            if (fd >= 0) return new FileDesc(fd);
        }
    }
    return connect_tcp(host, receiver.port, kRequestTimeoutMs);
}

int send_request(unsigned int code, Element& parms, const char* host, const RequestReceiver& receiver) {
    CvCluster* cluster = CvConfig::this_cluster;
    if (!cluster) return CV_REQUEST_NOT_SENT;
    string target = host && *host ? string(host) : official_hostname();
    std::unique_ptr<FileDesc> connection(connect_receiver(*cluster, target, receiver));
    if (!connection) return CV_REQUEST_NOT_SENT;
    CvStream stream(connection.get(), XDR_ENCODE);
    stream.set_timeout(kRequestTimeoutMs);
    TransactionHeader header;
    header.route = make_route_flag(code, receiver.kind, 0);
    header.host = official_hostname();
    CredentialReceiver to;
    to.kind = receiver.kind;
    to.host = target;
    string error;
    if (!credential_for_connection(connection->fd(), security_settings(), to, header.credential, error) ||
        !header.encode(stream) || !stream.route(parms) || !stream.endofrecord(TRUE))
        return CV_REQUEST_NOT_SENT;
    int reply = 0;
    if (!cv_read_ack(stream, reply)) return CV_REQUEST_NOT_SENT;
    return reply < 0 ? CV_REQUEST_REFUSED : CV_REQUEST_SENT;
}

}  // namespace

int cv_send_job_control(unsigned int code, Element& parms, const char* host) {
    CvCluster* cluster = CvConfig::this_cluster;
    if (!cluster) return CV_REQUEST_NOT_SENT;
    return send_request(code, parms, host, {CV_XactCM, kNegotiatorSocket, cluster->get_cm_stream_port()});
}

int CvHoldCommand::sendTransaction(CvHoldParms& parms, const char* host) {
    return cv_send_job_control(HoldCmd, parms, host);
}

int CvCancelCommand::sendTransaction(CvCancelParms& parms, const char* host) {
    return cv_send_job_control(RemoveCmd, parms, host);
}

// The master of this machine is reached on its Unix socket, any other on
// its stream port; the connection tells the master who asks.
int CvControlCommand::sendTransaction(CtlParms& parms, const char* host) {
    CvCluster* cluster = CvConfig::this_cluster;
    if (!cluster) return CV_REQUEST_NOT_SENT;
    return send_request(ControlCmd, parms, host,
                        {CV_XactMaster, "Corv_master_stream", cluster->get_master_stream_port()});
}
