/*
 * Plays one daemon peer in both directions. Listeners pass connections to one server, whose
 * command table runs the same recording command for the codes it holds; that command copies the
 * rest of the request, stores it in the core, wakes waiters and then sends the reply set for the
 * code. Sending opens a connection of its own, writes header and elements as one record and may
 * read one reply record. The core is where connection threads and callers meet, and its mutex
 * guards the received transactions, replies and scripts, but not the settings or the protocol
 * version.
 */
#include "PeerKit.h"

#include <netdb.h>
#include <rpc/xdr.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "config/ConfigKeywords.h"
#include "config/Machine.h"
#include "process/CommandTable.h"
#include "process/InboundTransAction.h"
#include "fwork/TransactionHeader.h"
#include "process/ConnectionServer.h"
#include "sdo/CvStream.h"
#include "sdo/FloatElement.h"
#include "sdo/Int64Element.h"
#include "sdo/IntegerElement.h"
#include "sdo/PeerProtocolVersion.h"
#include "sdo/StringElement.h"
#include "security/ConnectionAuthenticator.h"
#include "security/DaemonSocket.h"
#include "util/FileDesc.h"

namespace {

// The most a record may bring the kit; more ends the read.
constexpr size_t RECORD_LIMIT = 16u << 20;

// Reads what is left of the current record, four bytes at a time (XDR
// keeps everything in units of four). Answers false when the record is
// over its limit.
bool read_rest_of_record(CvStream& s, std::vector<unsigned char>& out) {
    unsigned int word = 0;
    // The loop ends alike at the end of the record and on a failed read, so true does not prove
    // that a record came; send checks that separately. The limit is tested before a word is added,
    // so a record of exactly 16777216 bytes still passes and the next word is refused.
    while (s.route(word)) {
        if (out.size() >= RECORD_LIMIT) return false;
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(word >> shift));
    }
    return true;
}

// The caller makes sure that i + 3 is inside the vector. The first byte is cast before its shift
// because a promoted int would reach the sign bit for values from 0x80 up. Bytes 00 00 01 02 give
// 258.
unsigned int word_at(const std::vector<unsigned char>& b, size_t i) {
    return (static_cast<unsigned int>(b[i]) << 24) | (b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3];
}

// A memory stream holding `bytes` as one record, turned to decoding.
std::unique_ptr<CvStream> record_of(const std::vector<unsigned char>& bytes) {
    auto s = std::make_unique<CvStream>(XDR_ENCODE);
    // Only whole words are copied: of 10 bytes the last 2 would be left out. Payloads filled by
    // read_rest_of_record have a length that is a multiple of four.
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        unsigned int w = word_at(bytes, i);
        s->route(w);
    }
    s->endofrecord(TRUE);
    s->decode();
    return s;
}

// Stops at the first null or unwritable element, when those before it are already in the stream.
// Ending the record is left to the caller.
bool write_elements(CvStream& s, const PeerElements& elements) {
    for (const PeerElement& e : elements)
        if (!e || !s.route(*e)) return false;
    return true;
}

std::string own_user_name() {
    char buf[1024];
    passwd pw;
    passwd* found = nullptr;
    // A user without a passwd entry gives a zero result with found still null, hence both tests.
    // The name points into buf, so it must be copied into the returned string before buf goes out
    // of scope.
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found) return found->pw_name;
    return std::string();
}

// Answers a connected descriptor, or -1. A Unix path takes precedence over host and port.
int connect_to(const PeerAddress& to, const SecuritySettings& settings, std::string& error) {
    if (!to.unix_path.empty()) {
        string why;
        const int fd = connect_daemon_socket(to.unix_path.c_str(), settings, why);
        if (fd < 0) error = why.data();
        return fd;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(to.port);
    const int gai = getaddrinfo(to.host.c_str(), port.c_str(), &hints, &found);
    if (gai != 0) {
        error = std::string("resolve ") + to.host + ": " + gai_strerror(gai);
        return -1;
    }
    int fd = -1;
    for (addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
        fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            error = std::string("connect ") + to.host + ":" + port + ": " + strerror(errno);
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    return fd;
}

// Cores of kits that are gone, kept because a connection may still be
// served on one; reachable, so no leak.
std::mutex retired_mtx;
// Held by pointer so that static destruction at exit does not take the list away from a kit
// destroyed late.
std::vector<void*>* retired = nullptr;

}  // namespace

// Hand over each raw pointer once: two shared pointers made from the same element would each
// discard it.
PeerElement peer_element(Element* e) { return PeerElement(e, discard_new_element); }
PeerElement peer_int(int v) { return peer_element(Element::allocate_int(v)); }
PeerElement peer_int64(long v) { return peer_element(Element::allocate_int64(v)); }
PeerElement peer_float(double v) { return peer_element(Element::allocate_float(v)); }
PeerElement peer_string(const std::string& v) { return peer_element(Element::allocate_string(string(v.c_str()))); }

bool PeerPayload::decodeElements() {
    elements.clear();
    // An empty payload counts as decoded. A 4-byte acknowledgement does not, so describe shows it
    // as "raw 4 bytes" although firstInt can read it.
    decoded = bytes.empty();
    // The smallest element is a type code and a body; fewer bytes, such as
    // an acknowledgement, are no elements.
    if (bytes.size() < 8) return decoded;
    std::unique_ptr<CvStream> in = record_of(bytes);
    for (;;) {
        Element* e = nullptr;
        // Decoding stops both at the end of the record and at bytes that are no element, and the
        // result does not tell which. The comparison further down decides that; the elements read
        // so far are kept either way.
        if (!Element::route_decode(*in, e)) break;
        elements.push_back(peer_element(e));
    }
    // The elements read account for every byte when they write back the
    // same bytes.
    CvStream again(XDR_ENCODE);
    if (!write_elements(again, elements) || !again.endofrecord(TRUE)) return false;
    again.decode();
    std::vector<unsigned char> written;
    decoded = read_rest_of_record(again, written) && written == bytes;
    return decoded;
}

// Leaves v untouched when it answers false. The bytes FF FF FF FF give -1.
bool PeerPayload::firstInt(int& v) const {
    if (bytes.size() < 4) return false;
    v = static_cast<int>(word_at(bytes, 0));
    return true;
}

std::string PeerPayload::describe() const {
    std::string out;
    for (const PeerElement& e : elements) {
        if (!out.empty()) out += ", ";
        string text;
        switch (e->type()) {
            case CV_IntegerType: out += "int "; break;
            case CV_Int64Type: out += "int64 "; break;
            case CV_FloatType: out += "float "; break;
            case CV_StringType: out += "string "; break;
            // The continue belongs to the for loop, so a context adds its type name only and skips
            // the value text below.
            default: out += std::string("context ") + e->type_name(); continue;
        }
        e->to_string(text);
        out += e->type() == CV_StringType ? "\"" + std::string(text.data()) + "\"" : std::string(text.data());
    }
    if (!decoded) {
        if (!out.empty()) out += ", ";
        out += "raw " + std::to_string(bytes.size()) + " bytes";
    }
    return out;
}

PeerReply PeerReply::acknowledge(int ack) {
    PeerReply r;
    r.kind = ACK;
    r.ack = ack;
    return r;
}

PeerReply PeerReply::acknowledgeThenRecords(int ack, std::vector<PeerElements> records) {
    PeerReply r = withRecords(std::move(records));
    r.kind = ACK_THEN_RECORDS;
    r.ack = ack;
    return r;
}

PeerReply PeerReply::rawRecord(std::vector<unsigned char> bytes) {
    PeerReply r;
    r.kind = RAW_RECORD;
    r.raw = std::move(bytes);
    return r;
}

PeerReply PeerReply::withRecords(std::vector<PeerElements> records) {
    PeerReply r;
    r.kind = RECORDS;
    r.records = std::move(records);
    return r;
}

PeerAddress PeerAddress::tcp(const std::string& host, int port) {
    PeerAddress a;
    a.host = host;
    a.port = port;
    return a;
}

PeerAddress PeerAddress::unixSocket(const std::string& path) {
    PeerAddress a;
    a.unix_path = path;
    return a;
}

int PeerSendResult::ack() const {
    int v = -1;
    // An acknowledgement of -1 looks the same as a missing or too short reply; replied and
    // firstInt tell them apart.
    if (!replied || !reply.firstInt(v)) return -1;
    return v;
}

struct PeerKit::Core {
    Core(CV_RouteDaemon k, int timeout) : kind(k), timeout_ms(timeout), server(table, settings, this) {}

    // received and handed_out grow together under the lock, since waitFor uses one index for both.
    // All waiters are woken because each may be waiting for a different code.
    void record(std::shared_ptr<const PeerTransaction> t) {
        std::lock_guard<std::mutex> hold(mtx);
        received.push_back(std::move(t));
        handed_out.push_back(false);
        arrived.notify_all();
    }
    PeerReply replyFor(const PeerTransaction& t) {
        // The script is copied out and run after the lock is released, so it may itself call
        // onCode or received, which take the same mutex, and a slow script does not hold up other
        // connections. Scripts are looked up first and so win over a fixed reply for the same
        // code.
        std::function<PeerReply(const PeerTransaction&)> script;
        {
            std::lock_guard<std::mutex> hold(mtx);
            auto s = scripts.find(t.code);
            if (s == scripts.end()) {
                auto it = replies.find(t.code);
                return it == replies.end() ? PeerReply::none() : it->second;
            }
            script = s->second;
        }
        return script(t);
    }

    CV_RouteDaemon kind;
    int timeout_ms;
    int protocol_version = CV_UNVERSIONED_PEER_VERSION;
    SecuritySettings settings;
    CommandTable table;
    // Stays below table and settings: its constructor takes both, and members are initialised in
    // the order they are declared. The Core pointer it is given matches the type to which
    // do_command casts data().
    ConnectionServer server;

    std::mutex mtx;
    std::condition_variable arrived;
    std::vector<std::shared_ptr<const PeerTransaction>> received;
    std::vector<bool> handed_out;
    std::map<unsigned int, PeerReply> replies;
    std::map<unsigned int, std::function<PeerReply(const PeerTransaction&)>> scripts;
};

// Records the request and answers as the script says.
class PeerKit::RecordingTransaction : public InboundTransAction {
public:
    using InboundTransAction::InboundTransAction;

    // The kit's transactions run side by side; they share no state but
    // the core's, which has its own lock.
    void set_thread_control() override {}

    void do_command() override {
        auto* core = static_cast<Core*>(data());
        auto t = std::make_shared<PeerTransaction>();
        t->route = stream->route_flag();
        t->code = route_command(t->route);
        t->protocol_version = cv_peer_protocol_version();
        // Without a connection peer the uid stays -1 and the names stay empty.
        if (const ConnectionPeer* peer = cv_connection_peer()) {
            t->host = peer->origin.host.data();
            t->uid = peer->origin.identity.uid;
            t->user = peer->origin.identity.user.data();
            t->identity_source = identity_source_name(peer->origin.identity.source);
        }
        const bool whole = read_rest_of_record(*stream, t->payload.bytes);
        // Decoding must come before record: from then on other threads may read the transaction
        // without a lock, so it no longer changes. Recording comes before the answer, so waitFor
        // can return while the sender is still waiting for its reply.
        t->payload.decodeElements();
        core->record(t);
        // A request over the limit is still recorded, with the bytes read up to there, but gets no
        // reply.
        if (!whole) {
            setStatus(0);
            return;
        }
        answer(core->replyFor(*t));
    }

private:
    void answer(const PeerReply& reply) {
        switch (reply.kind) {
            case PeerReply::NONE: return;
            case PeerReply::ACK: noteResult(send_ack(reply.ack)); return;
            case PeerReply::RAW_RECORD: {
                if (!noteResult(finish_request())) return;
                stream->encode();
                // xdr_opaque takes a non-const pointer, so the bytes are copied from the const
                // reply. It pads to a multiple of four: 6 bytes would go out as 8.
                std::vector<unsigned char> bytes = reply.raw;
                noteResult(xdr_opaque(stream->xdrs(), reinterpret_cast<char*>(bytes.data()),
                                      static_cast<u_int>(bytes.size())) &&
                           stream->endofrecord(TRUE));
                return;
            }
            case PeerReply::ACK_THEN_RECORDS:
            case PeerReply::RECORDS:
                // Both kinds share the code below; only the combined one sends its acknowledgement
                // first, and a failure there leaves the records unsent.
                if (reply.kind == PeerReply::ACK_THEN_RECORDS && !noteResult(send_ack(reply.ack))) return;
                if (!noteResult(finish_request())) return;
                stream->encode();
                // Each entry is closed as a record of its own, so three entries make three reply
                // records and an empty list makes none.
                for (const PeerElements& r : reply.records)
                    if (!noteResult(write_elements(*stream, r)) || !noteResult(stream->endofrecord(TRUE))) return;
                return;
        }
    }
};

PeerKit::PeerKit(CV_RouteDaemon kind, int timeout_ms) : core_(new Core(kind, timeout_ms)) {
    if (const char* munge = getenv("CORV_MUNGE_SOCKET")) core_->settings.munge_socket = munge;
    core_->settings.admin_user = own_user_name().c_str();
    core_->settings.receiver.kind = kind;
    core_->settings.receiver.host = official_hostname();
    core_->server.set_timeout(timeout_ms);
    // Every code in the table gets the recording command, so a transaction is recorded even when
    // no reply was set for it.
    for (int code = 0; code < core_->table.size(); ++code)
        core_->table.enter(code, transaction_name(static_cast<unsigned int>(code)),
                           CommandDriver<RecordingTransaction>::run);
    local_machine_ = Machine::get_machine(official_hostname().data());
}

// The order matters: listeners stop first so that they bring no new connections, and are freed
// only once their threads are inactive; then the connections end. The core goes to the retired
// list instead of being deleted, so its payloads, replies and scripts are dropped here to release
// what they hold.
PeerKit::~PeerKit() {
    stopListening();
    listeners_.clear();
    // No connection thread of the kit outlives it: they log and release
    // machines, which the caller may take down next.
    core_->server.end_connections();
    {
        std::lock_guard<std::mutex> hold(core_->mtx);
        core_->received.clear();
        core_->replies.clear();
        core_->scripts.clear();
    }
    std::lock_guard<std::mutex> hold(retired_mtx);
    if (!retired) retired = new std::vector<void*>;
    retired->push_back(core_);
    if (local_machine_) local_machine_->rel_ref(__PRETTY_FUNCTION__);
}

bool PeerKit::kindFromName(const std::string& name, CV_RouteDaemon& kind) {
    static const std::pair<const char*, CV_RouteDaemon> kinds[] = {
        {"schedd", CV_XactSchedd}, {"startd", CV_XactStartd}, {"master", CV_XactMaster}, {"cm", CV_XactCM}};
    for (const auto& [n, k] : kinds)
        if (name == n) {
            kind = k;
            return true;
        }
    return false;
}

CV_RouteDaemon PeerKit::kind() const { return core_->kind; }
int PeerKit::timeout() const { return core_->timeout_ms; }
void PeerKit::setProtocolVersion(int version) { core_->protocol_version = version; }
SecuritySettings& PeerKit::settings() { return core_->settings; }

int PeerKit::startListener(std::unique_ptr<ListenInfo> info) {
    struct Opened {
        std::mutex mtx;
        std::condition_variable cnd;
        bool done = false;
        int rc = 0;
    };
    // Shared with the callback, which runs on the listener's thread, so the state lives until both
    // sides have let go of it.
    auto opened = std::make_shared<Opened>();
    auto report = [opened](int rc) {
        std::lock_guard<std::mutex> hold(opened->mtx);
        opened->rc = rc;
        opened->done = true;
        opened->cnd.notify_all();
    };
    if (start_listener_thread(*info, core_->server, report) < 0) return EAGAIN;
    std::unique_lock<std::mutex> hold(opened->mtx);
    // The open itself never blocks; the bound only keeps a stuck thread
    // start from hanging the caller.
    if (!opened->cnd.wait_for(hold, std::chrono::milliseconds(core_->timeout_ms), [&] { return opened->done; })) {
        // The late report needs this mutex. Waiting for the thread with the lock held would
        // deadlock, each side waiting for the other.
        hold.unlock();
        info->wakeUp();
        info->waitTillInactive();
        return ETIMEDOUT;
    }
    const int rc = opened->rc;
    hold.unlock();
    if (rc != 0) info->waitTillInactive();
    // A listener whose open failed is kept as well, already inactive. After EAGAIN or ETIMEDOUT it
    // is destroyed on return instead.
    listeners_.push_back(std::move(info));
    return rc;
}

int PeerKit::listenTcp(int port, const char* address, int* error) {
    auto info = std::make_unique<InetListenInfo>(address, port);
    InetListenInfo* tcp = info.get();
    const int rc = startListener(std::move(info));
    if (error) *error = rc;
    // The raw pointer is used only when rc is 0, because then listeners_ owns the object. The port
    // is read after the open, so a request for port 0 answers the port really in use.
    return rc == 0 ? tcp->port : -1;
}

int PeerKit::listenUnix(const std::string& path) { return startListener(std::make_unique<UnixListenInfo>(path.c_str())); }

// All listeners are woken before the first wait, so they wind down side by side and not one after
// the other. They stay in the list, and the destructor's call goes over them again.
void PeerKit::stopListening() {
    for (auto& l : listeners_)
        if (l->isActive()) l->wakeUp();
    for (auto& l : listeners_) l->waitTillInactive();
}

void PeerKit::onCode(unsigned int code, PeerReply reply) {
    std::lock_guard<std::mutex> hold(core_->mtx);
    // replyFor prefers scripts, so an older script left in place would hide the new reply.
    core_->scripts.erase(code);
    core_->replies[code] = std::move(reply);
}

void PeerKit::onCode(unsigned int code, std::function<PeerReply(const PeerTransaction&)> script) {
    std::lock_guard<std::mutex> hold(core_->mtx);
    core_->scripts[code] = std::move(script);
}

std::vector<std::shared_ptr<const PeerTransaction>> PeerKit::received() const {
    std::lock_guard<std::mutex> hold(core_->mtx);
    return core_->received;
}

std::shared_ptr<const PeerTransaction> PeerKit::waitFor(unsigned int code, int timeout_ms) {
    std::unique_lock<std::mutex> hold(core_->mtx);
    std::shared_ptr<const PeerTransaction> found;
    // This predicate also claims what it finds, under the lock, so two callers cannot get the same
    // transaction. It runs once before any waiting, so an earlier arrival is returned at once.
    // With two transactions of code 7 recorded, the first call gets the older, the second the
    // newer, and a third waits.
    auto next = [&] {
        for (size_t i = 0; i < core_->received.size(); ++i)
            if (!core_->handed_out[i] && core_->received[i]->code == code) {
                core_->handed_out[i] = true;
                found = core_->received[i];
                return true;
            }
        return false;
    };
    core_->arrived.wait_for(hold, std::chrono::milliseconds(timeout_ms), next);
    return found;
}

namespace {

// The daemon a credential sent to `to` is addressed to.
CredentialReceiver receiver_of(const PeerAddress& to) {
    CredentialReceiver r;
    r.kind = to.receiver_kind;
    if (!to.receiver_host.empty()) {
        r.host = to.receiver_host.c_str();
        return r;
    }
    const std::string& h = to.host;
    const bool loopback = h == "localhost" || h == "::1" || h.rfind("127.", 0) == 0;
    r.host = loopback || same_host_name(h.c_str(), official_hostname().data()) ? official_hostname() : string(h.c_str());
    return r;
}

}  // namespace

PeerSendResult PeerKit::send(const PeerAddress& to, unsigned int code, const PeerElements& elements, bool await_reply) {
    PeerSendResult result;
    const int fd = connect_to(to, core_->settings, result.error);
    if (fd < 0) return result;
    FileDesc desc(fd);
    CvStream stream(&desc, XDR_ENCODE);
    stream.set_timeout(core_->timeout_ms);
    TransactionHeader header;
    header.route = make_route_flag(code, core_->kind, 0);
    header.protocol_version = core_->protocol_version;
    header.host = official_hostname();
    string error;
    // The credential is made for this very connection, so the descriptor must be connected first,
    // and the header cannot be encoded until the credential is in it.
    if (!credential_for_connection(fd, core_->settings, receiver_of(to), header.credential, error)) {
        result.error = error.data();
        return result;
    }
    if (!header.encode(stream) || !write_elements(stream, elements) || !stream.endofrecord(TRUE)) {
        result.error = "the request could not be written";
        return result;
    }
    // From here on the request counts as sent, even if no reply follows; that shows only in
    // replied.
    result.sent = true;
    if (!await_reply) return result;
    stream.decode();
    const bool whole = read_rest_of_record(stream, result.reply.bytes);
    // A reply record came when the handle stands at its end; after a closed
    // or silent peer it has no record to stand in.
    result.replied = whole && xdrrec_skiprecord(stream.xdrs());
    if (result.replied) result.reply.decodeElements();
    return result;
}
