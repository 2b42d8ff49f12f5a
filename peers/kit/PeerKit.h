#ifndef CV_PEERS_KIT_PEERKIT_H
#define CV_PEERS_KIT_PEERKIT_H

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fwork/RouteWords.h"
#include "process/ListenInfo.h"
#include "sdo/Element.h"
#include "security/SecuritySettings.h"

class CvStream;
class Machine;

// An element the kit sends or received; given up when the last holder
// drops it.
using PeerElement = std::shared_ptr<Element>;
using PeerElements = std::vector<PeerElement>;

// Takes over an element nobody else holds (a new value or context).
PeerElement peer_element(Element* e);
PeerElement peer_int(int v);
PeerElement peer_int64(long v);
PeerElement peer_float(double v);
PeerElement peer_string(const std::string& v);

// What one record carried (after the transaction header, for a request).
struct PeerPayload {
    // The record's bytes as they arrived, record marks left out.
    std::vector<unsigned char> bytes;
    // The bytes read as self-describing elements, as far as they could be.
    PeerElements elements;
    // Every byte was read as elements: the elements write back exactly
    // the bytes that arrived.
    bool decoded = false;

    // The bytes read again as elements; answers `decoded`.
    bool decodeElements();
    // The first four bytes as an XDR int (an acknowledgement); false when
    // fewer arrived.
    bool firstInt(int& v) const;
    // The elements one after the other: `int 5, string "x", context Step`;
    // then `raw N bytes` when some bytes were not elements.
    std::string describe() const;
};

// One transaction the kit received.
struct PeerTransaction {
    unsigned int code = 0;
    RouteFlag_t route = 0;
    int protocol_version = 0;
    std::string host;            // the header's host name
    uid_t uid = static_cast<uid_t>(-1);
    std::string user;            // the identity the connection proved
    std::string identity_source;
    PeerPayload payload;
};

// How the kit answers a code: not at all, with one acknowledgement int, with
// records of elements (one reply record per entry), or with the
// acknowledgement's record followed by such records.
struct PeerReply {
    enum Kind { NONE, ACK, RECORDS, ACK_THEN_RECORDS, RAW_RECORD };
    Kind kind = NONE;
    int ack = 0;
    std::vector<PeerElements> records;
    std::vector<unsigned char> raw;  // RAW_RECORD: XDR bytes as they go out

    // One reply record of XDR bytes made by the test (a length that is a
    // multiple of four), for replies that are no elements.
    static PeerReply rawRecord(std::vector<unsigned char> bytes);

    static PeerReply none() { return PeerReply(); }
    static PeerReply acknowledge(int ack);
    static PeerReply withRecords(std::vector<PeerElements> records);
    static PeerReply acknowledgeThenRecords(int ack, std::vector<PeerElements> records);
};

// Where a transaction goes: a TCP host and port, or a Unix-domain socket.
// Over TCP the credential names its receiver: the daemon kind listening
// there (the central manager unless said) on `receiver_host`, which is
// `host`, or this host's official name when `host` is a loopback address or
// names this host.
struct PeerAddress {
    std::string host;
    int port = 0;
    std::string unix_path;
    CV_RouteDaemon receiver_kind = CV_XactCM;
    std::string receiver_host;   // empty: from `host` as above

    static PeerAddress tcp(const std::string& host, int port);
    static PeerAddress unixSocket(const std::string& path);
};

// What came of a transaction the kit sent.
struct PeerSendResult {
    bool sent = false;      // the request record went out
    bool replied = false;   // a reply record came back within the time-out
    PeerPayload reply;
    std::string error;      // why it was not sent

    // The reply's acknowledgement, or -1 when none came.
    int ack() const;
};

// A stand-in daemon for tests: a schedd, startd, master or another central
// manager. It listens on TCP ports and Unix sockets through the library's
// listeners and connection server, records every transaction it receives
// and answers each with the reply scripted for its code; and it sends
// transactions of its own, recording the reply. Its daemon kind goes into
// the route word of what it sends. Every wait has a time-out.
//
// Connections are authenticated as the daemons' are (MUNGE over TCP, the
// kernel's word on a Unix socket); the kit counts the process's own user as
// the system user and this host as a machine of the cluster, so that the
// daemon-only codes of peers running as that user reach it.
class PeerKit {
public:
    static constexpr int DEFAULT_TIMEOUT_MS = 5000;

    explicit PeerKit(CV_RouteDaemon kind, int timeout_ms = DEFAULT_TIMEOUT_MS);
    ~PeerKit();
    PeerKit(const PeerKit&) = delete;
    PeerKit& operator=(const PeerKit&) = delete;

    // "schedd", "startd", "master" or "cm".
    static bool kindFromName(const std::string& name, CV_RouteDaemon& kind);

    CV_RouteDaemon kind() const;
    int timeout() const;
    // The protocol version the kit's headers carry.
    void setProtocolVersion(int version);
    SecuritySettings& settings();

    // Listens on `port` (0: a free one) of `address`; answers the port, or
    // -1 with the open's errno value in `error` (when given).
    int listenTcp(int port, const char* address = "127.0.0.1", int* error = nullptr);
    // Listens on a Unix socket; answers 0, or the open's errno value.
    int listenUnix(const std::string& path);
    // Stops every listener (the connections being served run to their end).
    void stopListening();

    // The answer to transactions with `code` from now on; without one the
    // kit answers nothing.
    void onCode(unsigned int code, PeerReply reply);
    // The answer to transactions with `code` from now on, chosen by `script`
    // from what each carried (run on the connection's thread).
    void onCode(unsigned int code, std::function<PeerReply(const PeerTransaction&)> script);
    // Every transaction received so far, in order of arrival.
    std::vector<std::shared_ptr<const PeerTransaction>> received() const;
    // The first received transaction with `code` that no earlier waitFor
    // returned, waiting for it at most `timeout_ms`; null when none came.
    std::shared_ptr<const PeerTransaction> waitFor(unsigned int code, int timeout_ms);

    // Sends one transaction: the header, then `elements` in the same
    // record; then, when `await_reply`, reads one reply record.
    PeerSendResult send(const PeerAddress& to, unsigned int code, const PeerElements& elements,
                        bool await_reply = true);

private:
    struct Core;
    class RecordingTransaction;
    int startListener(std::unique_ptr<ListenInfo> info);

    // What the connection threads use. A connection may still be served
    // after the kit is gone, so the core outlives the kit.
    Core* core_;
    // This host in the machine table, held while the kit lives.
    Machine* local_machine_ = nullptr;
    std::vector<std::unique_ptr<ListenInfo>> listeners_;
};

#endif
