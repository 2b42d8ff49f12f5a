/*
 * Writes and reads the four fields at the head of a transaction, in the same order both ways:
 * route word, version, host name, credential. Both directions run under narrowed stream limits,
 * which a scope object puts back on every return, so the payload that follows is routed under the
 * caller's own limits. Decoding goes into locals first, so the struct and the stream's route word
 * change after all four fields have been read.
 */
#include "fwork/TransactionHeader.h"

#include <cstdlib>

#include "util/Printer.h"

namespace {

// Narrows the stream's string and opaque limits to the header's for the
// scope, and restores the caller's limits afterwards.
class HeaderLimits {
public:
    explicit HeaderLimits(CvStream& stream)
        : stream_(stream), strings_(stream.string_limit()), opaques_(stream.opaque_limit()) {
        stream_.set_string_limit(TransactionHeader::HOST_NAME_LIMIT);
        stream_.set_opaque_limit(TransactionHeader::CREDENTIAL_LIMIT);
    }
    ~HeaderLimits() {
        stream_.set_string_limit(strings_);
        stream_.set_opaque_limit(opaques_);
    }

private:
    CvStream& stream_;
    unsigned int strings_;
    unsigned int opaques_;
};

}  // namespace

int TransactionHeader::encode(CvStream& stream) const {
    if (static_cast<unsigned int>(host.length()) > HOST_NAME_LIMIT || credential.size() > CREDENTIAL_LIMIT) {
        dprintfx(D_ALWAYS, "TransactionHeader: host name (%d bytes) or credential (%zu bytes) too long to send\n",
                 host.length(), credential.size());
        return 0;
    }
    HeaderLimits limits(stream);
    // Routing takes its arguments by modifiable reference, so this const method hands it copies.
    RouteFlag_t word = route;
    int version = protocol_version;
    string name = host;
    datum cred{const_cast<char*>(credential.data()), static_cast<int>(credential.size())};
    return stream.route(word) && stream.route(version) && stream.route(name) && stream.route(&cred);
}

int TransactionHeader::decode(CvStream& stream) {
    HeaderLimits limits(stream);
    RouteFlag_t word = 0;
    int version = 0;
    string name;
    datum cred{nullptr, 0};
    if (!stream.route(word) || !stream.route(version) || !stream.route(name) || !stream.route(&cred)) {
        dprintfx(D_ALWAYS, "TransactionHeader: malformed transaction header, fd = %d.\n", stream.get_fd());
        return 0;
    }
    route = word;
    protocol_version = version;
    host = name;
    credential.assign(cred.dptr, static_cast<size_t>(cred.dsize));
    // The string now holds its own copy of the bytes, so the buffer obtained while routing is
    // given back.
    free(cred.dptr);
    stream.set_route_flag(word);
    return 1;
}
