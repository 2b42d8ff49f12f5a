// The command side of the job-control requests: one transaction to the
// central manager carrying one parameter element, answered by one integer.
#include "job/CvJobControl.h"

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "config/ConfigKeywords.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "fwork/Acknowledgement.h"
#include "fwork/AllCommands.h"
#include "fwork/CvStream.h"
#include "fwork/MachineQueue.h"
#include "fwork/PeerProtocolVersion.h"
#include "fwork/RouteWords.h"
#include "fwork/TransactionHeader.h"
#include "job/CvCancelParms.h"
#include "job/CvFavorjobParms.h"
#include "job/CvFavoruserParms.h"
#include "job/CvHoldParms.h"
#include "job/CvPrioParms.h"
#include "sdo/Element.h"
#include "security/ConnectionAuthenticator.h"
#include "security/DaemonSocket.h"
#include "security/SecuritySettings.h"
#include "util/FileDesc.h"

namespace {

constexpr int kRequestTimeoutMs = 60000;
constexpr const char* kNegotiatorSocket = "Corv_negotiator_stream";

FileDesc* connect_cm(const CvCluster& cluster, const string& host) {
    if (same_host_name(host.data(), official_hostname().data())) {
        const std::string path = std::string(cluster.get_comm_directory().data()) + "/" + kNegotiatorSocket;
        string error;
        if (access(path.c_str(), F_OK) == 0) {
            const int fd = connect_daemon_socket(path.c_str(), security_settings(), error);
            if (fd >= 0) return new FileDesc(fd);
        }
    }
    return connect_tcp(host, cluster.get_cm_stream_port(), kRequestTimeoutMs);
}

}  // namespace

bool cv_exchange_job_control(unsigned int code, Element& parms, const char* host,
                             const std::function<bool(CvStream&)>& read_reply) {
    CvCluster* cluster = CvConfig::this_cluster;
    if (!cluster) return false;
    string target = host && *host ? string(host) : official_hostname();
    std::unique_ptr<FileDesc> connection(connect_cm(*cluster, target));
    if (!connection) return false;
    CvStream stream(connection.get(), XDR_ENCODE);
    stream.set_timeout(kRequestTimeoutMs);
    TransactionHeader header;
    header.route = make_route_flag(code, CV_XactCM, 0);
    header.protocol_version = CV_UNVERSIONED_PEER_VERSION;  // this build's own
    header.host = official_hostname();
    CredentialReceiver to;
    to.kind = CV_XactCM;
    to.host = target;
    string error;
    if (!credential_for_connection(connection->fd(), security_settings(), to, header.credential, error) ||
        !header.encode(stream) || !stream.route(parms) || !stream.endofrecord(TRUE))
        return false;
    return read_reply(stream);
}

int cv_send_job_control(unsigned int code, Element& parms, const char* host) {
    int reply = 0;
    if (!cv_exchange_job_control(code, parms, host, [&](CvStream& s) { return cv_read_ack(s, reply) != 0; }))
        return CV_REQUEST_NOT_SENT;
    return reply < 0 ? CV_REQUEST_REFUSED : CV_REQUEST_SENT;
}

bool cv_send_job_control_text(unsigned int code, Element& parms, const char* host, int& reply, string& text) {
    return cv_exchange_job_control(code, parms, host, [&](CvStream& stream) {
        stream.decode();
        Element* value = nullptr;
        Element* said = nullptr;
        const bool read = Element::route_decode(stream, value) && value->to_int(reply) &&
                          Element::route_decode(stream, said) && said->type() == CV_StringType;
        if (read) said->to_string(text);
        discard_new_element(value);
        discard_new_element(said);
        return read && stream.skiprecord();
    });
}

int CvHoldCommand::sendTransaction(CvHoldParms& parms, const char* host) {
    return cv_send_job_control(HoldCmd, parms, host);
}

int CvCancelCommand::sendTransaction(CvCancelParms& parms, const char* host) {
    return cv_send_job_control(RemoveCmd, parms, host);
}

int CvPrioCommand::sendTransaction(CvPrioParms& parms, const char* host) {
    return cv_send_job_control(PrioCmd, parms, host);
}

int CvFavorjobCommand::sendTransaction(CvFavorjobParms& parms, const char* host) {
    return cv_send_job_control(OrderJobCmd, parms, host);
}

int CvFavoruserCommand::sendTransaction(CvFavoruserParms& parms, const char* host) {
    return cv_send_job_control(OrderUserCmd, parms, host);
}
