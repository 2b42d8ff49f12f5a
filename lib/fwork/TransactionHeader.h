#ifndef CV_FWORK_TRANSACTIONHEADER_H
#define CV_FWORK_TRANSACTIONHEADER_H

#include <string>

#include "sdo/CvStream.h"
#include "sdo/RouteFlag.h"
#include "util/string.h"

// The head of the first record of every transaction: the route word, the
// sender's protocol version, the sender's official host name and a
// credential. The payload follows in the same record; replies carry no
// header. The credential is checked once per connection, so the later
// transactions of a connection may send it empty.
struct TransactionHeader {
    // The longest host name and credential a receiver accepts; both are
    // checked before anything is allocated for them.
    static constexpr unsigned int HOST_NAME_LIMIT = 255;
    static constexpr unsigned int CREDENTIAL_LIMIT = 4096;

    RouteFlag_t route = 0;
    int protocol_version = 0;
    string host;
    std::string credential;  // opaque bytes

    // Writes the header on an encoding stream, without ending the record.
    // A host name or credential over its limit fails before anything of
    // either is written.
    int encode(CvStream& stream) const;
    // Reads the header from a decoding stream and keeps its route word on
    // the stream. A failure (short record, a field over its limit) is logged
    // and leaves the stream's route word as it was.
    int decode(CvStream& stream);
};

#endif
