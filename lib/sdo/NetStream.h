#ifndef CV_SDO_NETSTREAM_H
#define CV_SDO_NETSTREAM_H

#include <rpc/xdr.h>
#include <type_traits>

#include "thread/SynchronizationEvent.h"

class string;
struct datum;

// An XDR stream of records. The subclass creates the record handle; this
// class gives the direction, the record boundaries and the routing of the
// primitive types. Every route answers non-zero on success and 0 on failure;
// what it does follows the direction of the handle: encoding writes the
// value, decoding reads it into the argument, freeing releases what an
// earlier decode allocated.
//
// Reading: a reader ends each record it has read with skiprecord(), which
// skips whatever the record still holds and makes the next record readable.
// A read never crosses the end of a record. A skip before anything has been
// read is harmless: it keeps the first record.
//
// Bounds: a length or count read from the peer is checked against the
// stream's limit before anything is allocated, and memory then grows with
// what actually arrives: strings and opaques in steps that double, vectors
// and bit arrays (lib/util/Vector.h, BitVector.h) element by element in an
// array that doubles. A peer cannot make a decode allocate more than a small
// multiple of what it sends.
class NetStream : public SynchronizationEvent {
public:
    static constexpr unsigned int DEFAULT_STRING_LIMIT = 16u << 20;
    static constexpr unsigned int DEFAULT_OPAQUE_LIMIT = 16u << 20;
    static constexpr unsigned int DEFAULT_VECTOR_LIMIT = 1u << 20;
    // No limit can exceed what a datum can count.
    static constexpr unsigned int MAX_LIMIT = 0x7fffffffu;

    ~NetStream() override = default;

    void post_ready() override {}
    virtual int get_fd() { return -1; }

    XDR* xdrs() { return stream; }
    xdr_op direction() const { return stream->x_op; }
    bool encoding() const { return stream->x_op == XDR_ENCODE; }
    bool decoding() const { return stream->x_op == XDR_DECODE; }
    void encode() { stream->x_op = XDR_ENCODE; }
    void decode();
    // Freeing mode: routing a value releases what decoding allocated for it.
    void set_freeing() { stream->x_op = XDR_FREE; }

    // Ends the record being written and sends it at once; the argument is
    // kept for callers' sake, the record is always flushed.
    bool_t endofrecord(bool_t flush);
    // Skips the rest of the record being read.
    bool_t skiprecord();

    // Longest string (or C text) and longest opaque the stream accepts, in
    // bytes, in either direction; values above MAX_LIMIT are clamped to it.
    unsigned int string_limit() const { return string_limit_; }
    void set_string_limit(unsigned int bytes) { string_limit_ = clamp_limit(bytes); }
    unsigned int opaque_limit() const { return opaque_limit_; }
    void set_opaque_limit(unsigned int bytes) { opaque_limit_ = clamp_limit(bytes); }
    // Most elements a counted sequence (a vector, a bit array's words) may
    // have, in either direction; checked before its elements are allocated.
    unsigned int vector_limit() const { return vector_limit_; }
    void set_vector_limit(unsigned int count) { vector_limit_ = clamp_limit(count); }
    // True when `count` elements of a counted sequence (`what` names it in
    // the log) are within vector_limit(); logs and answers false when the
    // count is negative or above the limit.
    bool count_within_limit(long count, const char* what);

    int route(int& v) { return xdr_int(stream, &v); }
    int route(unsigned int& v) { return xdr_u_int(stream, &v); }
    int route(short& v) { return xdr_short(stream, &v); }
    int route(char& v) { return xdr_char(stream, &v); }
    int route(float& v) { return xdr_float(stream, &v); }
    int route(double& v) { return xdr_double(stream, &v); }
    int route(bool& v);
    // 64-bit values as XDR hypers (8 bytes).
    int route(long& v);
    int route(unsigned long& v);
    // Enumerations travel as XDR ints.
    template <typename E>
        requires std::is_enum_v<E>
    int route(E& v);
    // The library string as an XDR string (length, bytes, padding).
    int route(string& s);
    // A C text as an XDR string. Encoding a null pointer sends the empty
    // text. Decoding stores a new malloc'd text in `s` that the caller owns
    // (whatever `s` pointed to before is left alone: free it first); freeing
    // mode frees `s` and sets it to null.
    int route(char*& s);
    // A counted byte buffer as a variable-length XDR opaque, owned as a
    // decoded C text is (the buffer is NUL-terminated beyond dsize, for
    // callers that read text from it). A null datum fails.
    int route(datum* d);

protected:
    // The subclass points `stream` at its record handle before any use.
    NetStream() = default;
    // The subclass calls this whenever its transport delivers input.
    void input_arrived() { nothing_read_ = false; }

    XDR* stream = nullptr;

private:
    static unsigned int clamp_limit(unsigned int bytes) { return bytes > MAX_LIMIT ? MAX_LIMIT : bytes; }
    // Reads and checks a length; logs and fails when it exceeds `limit`.
    bool get_length(unsigned int& len, unsigned int limit, const char* what);
    bool put_counted(const char* bytes, unsigned int len, unsigned int limit, const char* what);
    // Reads `len` bytes and their padding into a malloc'd, NUL-terminated
    // buffer that grows with the bytes read; null on failure.
    char* get_bytes(unsigned int len);
    void log_over_limit(const char* what, unsigned int len, unsigned int limit);

    unsigned int string_limit_ = DEFAULT_STRING_LIMIT;
    unsigned int opaque_limit_ = DEFAULT_OPAQUE_LIMIT;
    unsigned int vector_limit_ = DEFAULT_VECTOR_LIMIT;
    // Set once the input side has been readied for its first record.
    bool input_ready_ = false;
    // Readied for the first record, and nothing read or skipped since.
    bool nothing_read_ = false;
};

template <typename E>
    requires std::is_enum_v<E>
int NetStream::route(E& v) {
    static_assert(sizeof(E) <= sizeof(int), "an enumeration travels as an int");
    int i = static_cast<int>(v);
    if (!xdr_int(stream, &i)) return 0;
    if (decoding()) v = static_cast<E>(i);
    return 1;
}

#endif
