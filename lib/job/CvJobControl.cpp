// The command side of the job-control requests: one transaction to the
// central manager (or, for cvctl, to a master) carrying one parameter
// element, answered by one integer or by the request's own reply.
#include "job/CvJobControl.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/ClusterSecurity.h"
#include "config/ConfigKeywords.h"
#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "fwork/Acknowledgement.h"
#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "config/MachineQueue.h"
#include "sdo/PeerProtocolVersion.h"
#include "fwork/RouteWords.h"
#include "fwork/TransactionHeader.h"
#include "job/CtlParms.h"
#include "job/CvCancelParms.h"
#include "job/StartParms.h"
#include "job/CvFavorjobParms.h"
#include "job/CvFavoruserParms.h"
#include "job/CvHoldParms.h"
#include "job/CvPrioParms.h"
#include "job/CvQueryJobs.h"
#include "sdo/Element.h"
#include "security/ConnectionAuthenticator.h"
#include "security/DaemonSocket.h"
#include "security/PeerIdentity.h"
#include "security/SecuritySettings.h"
#include "util/FileDesc.h"
#include "util/Printer.h"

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

// Sends the request and lets `read_reply` read the answer; false when no
// receiver was reached, the request could not be written or the reader
// failed.
bool exchange(unsigned int code, const char* host, const RequestReceiver& receiver,
              const std::function<bool(CvStream&)>& write_request, const std::function<bool(CvStream&)>& read_reply) {
    CvCluster* cluster = CvConfig::this_cluster;
    if (!cluster) return false;
    string target = host && *host ? string(host) : official_hostname();
    std::unique_ptr<FileDesc> connection(connect_receiver(*cluster, target, receiver));
    if (!connection) return false;
    CvStream stream(connection.get(), XDR_ENCODE);
    stream.set_timeout(kRequestTimeoutMs);
    TransactionHeader header;
    header.route = make_route_flag(code, receiver.kind, 0);
    header.protocol_version = CV_UNVERSIONED_PEER_VERSION;  // this build's own
    header.host = official_hostname();
    CredentialReceiver to;
    to.kind = receiver.kind;
    to.host = target;
    string error;
    if (!credential_for_connection(connection->fd(), security_settings(), to, header.credential, error) ||
        !header.encode(stream) || !write_request(stream) || !stream.endofrecord(TRUE))
        return false;
    return read_reply(stream);
}

bool exchange(unsigned int code, Element& parms, const char* host, const RequestReceiver& receiver,
              const std::function<bool(CvStream&)>& read_reply) {
    return exchange(code, host, receiver, [&](CvStream& s) { return s.route(parms) != 0; }, read_reply);
}

RequestReceiver schedd_receiver() {
    CvCluster* cluster = CvConfig::this_cluster;
    return {CV_XactSchedd, "Corv_schedd_stream", cluster ? cluster->get_schedd_stream_port() : 0};
}

// The one-integer answer: 0 or more accepted, negative refused.
int exchange_for_ack(unsigned int code, Element& parms, const char* host, const RequestReceiver& receiver) {
    int reply = 0;
    if (!exchange(code, parms, host, receiver, [&](CvStream& s) { return cv_read_ack(s, reply) != 0; }))
        return CV_REQUEST_NOT_SENT;
    return reply < 0 ? CV_REQUEST_REFUSED : CV_REQUEST_SENT;
}

// `user` is a member of the group `group` (its primary group or a listed
// member).
bool in_group(const string& user, const string& group) {
    if (user.length() == 0 || group.length() == 0) return false;
    std::vector<char> buffer(16384);
    struct group entry {};
    struct group* found = nullptr;
    if (getgrnam_r(group.data(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return false;
    for (char** member = found->gr_mem; member && *member; ++member)
        if (user == string(*member)) return true;
    std::vector<char> pw_buffer(16384);
    passwd pw{};
    passwd* me = nullptr;
    return getpwnam_r(user.data(), &pw, pw_buffer.data(), pw_buffer.size(), &me) == 0 && me &&
           me->pw_gid == found->gr_gid;
}

RequestReceiver central_manager() {
    CvCluster* cluster = CvConfig::this_cluster;
    return {CV_XactCM, kNegotiatorSocket, cluster ? cluster->get_cm_stream_port() : 0};
}

}  // namespace

bool cv_configuration_loaded() {
    if (CvConfig::this_cluster) return true;
    string path = CvConfig::config_file_path();
    ConfigErrors errors;
    if (!CvConfig::load_configuration(path, errors) || !CvConfig::this_cluster) return false;
    load_security_settings(*CvConfig::this_cluster);
    return true;
}

const char* cv_first_central_manager() {
    const Vector<string>& list = CvConfig::this_cluster->get_central_manager_list();
    return list.size() > 0 ? list[0].data() : "";
}

bool cv_exchange_job_control(unsigned int code, Element& parms, const char* host,
                             const std::function<bool(CvStream&)>& read_reply) {
    return exchange(code, parms, host, central_manager(), read_reply);
}

bool cv_exchange_with_schedd(unsigned int code, const char* host, const std::function<bool(CvStream&)>& write_request,
                             const std::function<bool(CvStream&)>& read_reply) {
    return exchange(code, host, schedd_receiver(), write_request, read_reply);
}

int cv_send_job_control(unsigned int code, Element& parms, const char* host) {
    if (!CvConfig::this_cluster) return CV_REQUEST_NOT_SENT;
    return exchange_for_ack(code, parms, host, central_manager());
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

bool cv_start_job(StartParms& parms, const char* host, int& code) {
    int answer = 0;
    const bool answered = cv_exchange_job_control(StartCmd, parms, host, [&answer](CvStream& stream) {
        return cv_read_ack(stream, answer) != 0;
    });
    if (answered) code = answer;
    return answered;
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

// The master of this machine is reached on its Unix socket, any other on
// its stream port; the connection tells the master who asks.
int CvControlCommand::sendTransaction(CtlParms& parms, int daemon, const char* host) {
    CvCluster* cluster = CvConfig::this_cluster;
    transactionReturnCode = 0;
    if (!cluster) return 0;
    const RequestReceiver receiver =
        daemon == CV_SCHEDD ? schedd_receiver()
                            : RequestReceiver{CV_XactMaster, "Corv_master_stream", cluster->get_master_stream_port()};
    const int result = exchange_for_ack(ControlCmd, parms, host, receiver);
    if (result == CV_REQUEST_NOT_SENT) return 0;
    transactionReturnCode = result == CV_REQUEST_REFUSED ? -3 : 0;
    return 1;
}

string CvControlCommand::masterExecutable() const {
    CvCluster* cluster = CvConfig::this_cluster;
    return cluster ? cluster->master_text(CvCluster::CK_MASTER) : string("");
}

int CvControlCommand::verifyConfig() {
    CvCluster* cluster = CvConfig::this_cluster;
    if (!cluster) return -1;
    const Vector<string>& admins = cluster->get_administrator_list();
    if (admins.size() == 0) return -2;
    const string me = PeerIdentity::of(getuid(), getgid(), IdentitySource::UnixPeerCred).user;
    if (cluster->get_dce_enablement() && !in_group(me, cluster->get_dce_admin_group())) return -4;
    const string master = masterExecutable();
    if (master.length() == 0 || access(master.data(), X_OK) != 0) return -8;
    for (int i = 0; i < admins.size(); ++i)
        if (me.length() > 0 && admins[i] == me) return 0;
    return -3;
}

int CvControlCommand::verifyClasses(CtlParms& parms) {
    Vector<string>& classes = parms.getClassList();
    if (classes.size() == 0) return 0;
    int result = 1;
    for (int i = 0; i < classes.size(); ++i) {
        if (CvConfig* stanza = CvConfig::find_stanza(classes[i], CV_ClassType)) {
            stanza->rel_ref(__PRETTY_FUNCTION__);
            continue;
        }
        dprintfx(D_ALWAYS, "%s: The class %s is not defined in the configuration.\n", name_.data(),
                 classes[i].data());
        result = -1;
    }
    return result;
}
