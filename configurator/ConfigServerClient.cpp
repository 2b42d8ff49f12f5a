// The configuration from a configuration server: the configurator asks the
// servers the master configuration file names, one after the other, for
// their eight raw buffers (RawCfgCmd) and builds its configuration from
// them. Everything a server sends is bounded before it is kept: the count
// must be eight, each buffer within the stream's opaque limit.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "CvConfigToShm.h"
#include "config/ConfigSegmentForm.h"
#include "config/ConfigStringContainer.h"
#include "config/CvConfig.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteWords.h"
#include "fwork/TransactionHeader.h"
#include "job/CvError.h"
#include "sdo/CvStream.h"
#include "sdo/PeerProtocolVersion.h"
#include "sdo/RouteFlag.h"
#include "security/ConnectionAuthenticator.h"
#include "util/FileDesc.h"
#include "util/OfficialHostname.h"
#include "util/Printer.h"

namespace {

constexpr char kName[] = "Corv_configurator";
constexpr char kSignature[] = "virtual int RawConfigOutboundConfiguratorTx::do_command()";
// Both the count a server announces and the final check in getRawConfigFromServer are held to this
// number. The fixed indexes 6 and 7 used there rely on it.
constexpr int kRawBufferCount = 8;
constexpr int kDefaultConfigPort = 9601;
// In milliseconds, so 30 seconds. send_request sets it on the stream, which makes it apply to the
// configuration request and the deregistration alike.
constexpr int kServerTimeoutMs = 30000;

int config_service_port() {
    // s_port holds the port in network byte order inside an int, hence the cut to 16 bits before
    // ntohs. On a little-endian machine port 9601 (0x2581) is stored as 0x8125, and ntohs turns it
    // back into 9601.
    const servent* s = getservbyname("MasterConfigService", "tcp");
    return s ? ntohs(static_cast<uint16_t>(s->s_port)) : kDefaultConfigPort;
}

// Tries each address the name resolves to, IPv4 or IPv6, and stops at the first that connects.
// Returns an open descriptor the caller must see closed, or -1 when the name does not resolve or
// no address accepts.
int connect_tcp(const string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.data(), std::to_string(port).c_str(), &hints, &found) != 0) return -1;
    int fd = -1;
    for (addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
        fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            close(fd);
            // Back to -1 so that the loop goes on to the next address, and so that a failure on
            // the last one does not return a closed descriptor.
            fd = -1;
        }
    }
    freeaddrinfo(found);
    return fd;
}

// Sends the request `code` to the master on `host`: the header, then an
// empty record. False when it could not be sent.
bool send_request(const string& host, int fd, CvStream& stream, AllCommands code) {
    stream.set_timeout(kServerTimeoutMs);
    TransactionHeader header;
    header.route = make_route_flag(code, CV_XactConfigurator, 0);
    header.protocol_version = CV_UNVERSIONED_PEER_VERSION;
    header.host = official_hostname();
    SecuritySettings settings;
    // The variable replaces the default socket only when environment_is_trusted() agrees;
    // otherwise the settings stay as constructed.
    if (const char* munge = std::getenv("CORV_MUNGE_SOCKET"); munge && environment_is_trusted())
        settings.munge_socket = munge;
    string error;
    // The order matters: the credential is written into the header, so it must be there before the
    // header is encoded, and the record is ended last. The first failure skips the rest, and
    // `error` is not passed on, so callers see only false.
    return credential_for_connection(fd, settings, CredentialReceiver{CV_XactMaster, host}, header.credential,
                                     error) &&
           header.encode(stream) && stream.endofrecord(TRUE);
}

// One exchange with `host`. Answers false when no server answered there
// (the next one is tried); true when the exchange ended, the buffers
// filled only when the server sent all eight.
bool exchange(const string& host, std::vector<std::vector<char>>& buffers) {
    const int fd = connect_tcp(host, config_service_port());
    if (fd < 0) return false;
    FileDesc desc(fd);
    CvStream stream(&desc, XDR_ENCODE);
    if (!send_request(host, fd, stream, RawCfgCmd)) {
        dprintfx(D_ALWAYS, "%s: Cannot send end of record to %s.\n", kSignature, host.data());
        return false;
    }
    dprintfx(D_CONFIGURATOR, "%s: ConfigStats transaction sent.\n", kSignature);
    // The same stream now turns from sending to receiving; this has to follow the end of the
    // request record.
    stream.decode();
    int ack = -1;
    if (!stream.route(ack)) {
        dprintfx(D_ALWAYS, "%s Error receiving acknowledgement from %s.\n", kSignature, host.data());
        return false;
    }
    dprintfx(D_CONFIGURATOR, "%s: ConfigStats acknowledgement, %d, received.\n", kSignature, ack);
    // True with `buffers` still empty ends the search: no further host is asked, and
    // getRawConfigFromServer then fails on the buffer count. An answer of -2 returns false
    // instead, so the next host gets its turn.
    if (ack == -1) {
        dprintfx(D_ALWAYS, "%s Corvane on %s is not configured to use a database.\n", kSignature, host.data());
        return true;
    }
    if (ack == -2) {
        dprintfx(D_ALWAYS, "%s The master daemon on %s was unable to provide configuration statistics.\n",
                 kSignature, host.data());
        return false;
    }
    if (ack != 0) return true;
    int count = 0;
    if (!stream.route(count)) {
        dprintfx(D_ALWAYS, "%s: Error receiving buffer_count from %s.\n", kSignature, host.data());
        return true;
    }
    dprintfx(D_CONFIGURATOR, "%s Receiving count of raw buffers = %d from %s.\n", kSignature, count, host.data());
    if (count != kRawBufferCount) {
        dprintfx(D_ALWAYS, "%s: received %d raw buffers from %s where %d were expected.\n", kSignature, count,
                 host.data(), kRawBufferCount);
        return true;
    }
    // Filled apart from `buffers`, so that a failure at, say, the fifth buffer leaves the caller's
    // vector empty rather than partly filled.
    std::vector<std::vector<char>> received(kRawBufferCount);
    for (auto& b : received) {
        datum d{nullptr, 0};
        if (!stream.route(&d)) {
            dprintfx(D_ALWAYS, "%s: Error receiving raw buffer from %s.\n", kSignature, host.data());
            return true;
        }
        // The bytes are copied before the storage the stream allocated is freed; each pass starts
        // again from a null datum.
        b.assign(d.dptr, d.dptr + d.dsize);
        std::free(d.dptr);
        dprintfx(D_CONFIGURATOR, "%s: Received raw buffer from %s.\n", kSignature, host.data());
    }
    buffers = std::move(received);
    return true;
}

}  // namespace

// Asks the first configuration server that takes the connection to drop
// this host from its registered hosts; the server answers nothing.
void CvConfigToShm::deregisterLocalHost() {
    static const char kDeregister[] = "virtual int DeregisterHostTx::do_command()";
    // Does nothing unless the master configuration names a server as its source and files are not
    // a source as well.
    if (!master_ || !master_->source_is(MasterConfigData::SOURCE_IS_SERVER) ||
        master_->source_is(MasterConfigData::SOURCE_IS_FILES))
        return;
    dprintfx(D_CONFIGURATOR, "Sending deregister transaction to config host\n");
    for (const string& host : master_->server_hosts) {
        const int fd = connect_tcp(host, config_service_port());
        if (fd < 0) continue;
        FileDesc desc(fd);
        CvStream stream(&desc, XDR_ENCODE);
        if (send_request(host, fd, stream, DeregisterHostCmd))
            dprintfx(D_CONFIGURATOR, "%s: DeregisterHostTx transaction sent to %s.\n", kDeregister, host.data());
        else
            dprintfx(D_ALWAYS, "%s: Cannot send end of record to %s.\n", kDeregister, host.data());
        // Leaves after the first host that accepted the connection, even if sending failed; only a
        // failed connection moves on to the next host.
        return;
    }
}

// Fills `raw` from the first host whose exchange ends the search. master_ must be set, as it is
// used untested. Both failures throw a pointer, so a handler has to catch CvError*: one when every
// host returned false, the other when an exchange ended without usable buffers.
void CvConfigToShm::getRawConfigFromServer(RawConfig& raw) {
    dprintfx(D_CONFIGURATOR, "There are %d machine(s).\n", static_cast<int>(master_->server_hosts.size()));
    std::vector<std::vector<char>> buffers;
    bool answered = false;
    for (const string& host : master_->server_hosts)
        if ((answered = exchange(host, buffers))) break;
    if (!answered) {
        string text;
        text.sprintf("%s: No Corvane daemon is available on the configuration hosts to provide configuration data "
                     "for this node.\n",
                     kName);
        throw new CvError(text);
    }
    std::vector<std::pair<CV_Type, std::vector<char>>> typed;
    ConfigStringContainer statements, expressions;
    // Tested first because everything below indexes `buffers`; after an exchange that delivered
    // nothing the size is 0, and the loop and the decoders are all skipped.
    bool decoded = buffers.size() == kRawBufferCount;
    for (int b = 0; decoded && b < kConfigBufferCount; ++b) typed.emplace_back(config_buffer_type(b), buffers[b]);
    string why;
    ConfigErrors errors;
    // Each step runs only if those before it succeeded, so read_config never sees `raw` unless all
    // the buffers, the two string containers included, were decoded.
    decoded = decoded && decode_config_buffers(typed, raw, why) &&
              decode_config_strings(buffers[6], statements) && decode_config_strings(buffers[7], expressions) &&
              CvConfig::read_config(raw, errors);
    if (!decoded) {
        // Both texts can be empty, as when the buffer count was wrong; the exception below is then
        // the only message from here.
        if (why.length()) dprintfx(D_ALWAYS, "%s\n", why.data());
        if (errors.count()) dprintfx(D_ALWAYS, "%s", errors.text().data());
        string text;
        text.sprintf("%s: Failed to read configuration data from raw configuration buffers.\n", kName);
        throw new CvError(text);
    }
}
