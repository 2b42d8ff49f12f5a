#include "sdo/NetStream.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "sdo/cv_linux_xdr.h"
#include "sdo/datum.h"
#include "util/Printer.h"
#include "util/string.h"

namespace {

// Strings up to this length are read through the stack.
constexpr unsigned int kShortText = 256;
// A long byte string is read in steps of at most this many bytes, so memory
// follows the data that arrives rather than the length the peer claims.
constexpr unsigned int kReadStep = 64u << 10;

unsigned int padding_of(unsigned int len) { return (4 - len % 4) % 4; }

void* checked_realloc(void* p, size_t n) {
    void* q = realloc(p, n);
    if (!q) cvexcept("out of memory reading %zu bytes from a stream", n);
    return q;
}

}  // namespace

void NetStream::decode() {
    stream->x_op = XDR_DECODE;
    // A new record handle reads nothing until it has been moved to its first
    // record; at that point the skip reads nothing from the peer.
    if (!input_ready_) {
        xdrrec_skiprecord(stream);
        input_ready_ = true;
        nothing_read_ = true;
    }
}

bool_t NetStream::skiprecord() {
    bool_t rc = TRUE;
    // A skip before the first read would otherwise throw the first record away.
    if (nothing_read_)
        nothing_read_ = false;
    else
        rc = xdrrec_skiprecord(stream);
    input_ready_ = true;
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::skiprecord()", get_fd());
    return rc;
}

bool_t NetStream::endofrecord(bool_t) {
    bool_t rc = xdrrec_endofrecord(stream, TRUE);
    dprintfx(D_STREAM, "%s, fd = %d.\n", "bool_t NetStream::endofrecord(bool_t)", get_fd());
    return rc;
}

int NetStream::route(bool& v) {
    bool_t b = v ? TRUE : FALSE;
    if (!xdr_bool(stream, &b)) return 0;
    if (decoding()) v = b != FALSE;
    return 1;
}

int NetStream::route(long& v) {
    static_assert(std::is_same_v<long, int64_t>, "long is the 64-bit integer");
    return cv_linux_xdr_int64_t(stream, &v);
}

int NetStream::route(unsigned long& v) {
    static_assert(std::is_same_v<unsigned long, uint64_t>, "unsigned long is the 64-bit integer");
    return xdr_u_int64_t(stream, &v);
}

int NetStream::route(string& s) {
    switch (stream->x_op) {
    case XDR_ENCODE:
        return put_counted(s.data(), static_cast<unsigned int>(s.length()), string_limit_, "string");
    case XDR_DECODE: {
        unsigned int len = 0;
        if (!get_length(len, string_limit_, "string")) return 0;
        if (len <= kShortText) {
            // read the padding ourselves: xdr_opaque drops it into a static
            // buffer that every decoding thread shares
            char buf[kShortText + 4];
            if (!XDR_GETBYTES(stream, buf, len + padding_of(len))) return 0;
            s = string(buf, static_cast<int>(len));
            return 1;
        }
        char* buf = get_bytes(len);
        if (!buf) return 0;
        s = string(buf, static_cast<int>(len));
        free(buf);
        return 1;
    }
    default:
        return 1;  // the string frees itself
    }
}

int NetStream::route(char*& s) {
    switch (stream->x_op) {
    case XDR_ENCODE: {
        const char* text = s ? s : "";
        return put_counted(text, static_cast<unsigned int>(strlenx(text)), string_limit_, "string");
    }
    case XDR_DECODE: {
        unsigned int len = 0;
        if (!get_length(len, string_limit_, "string")) return 0;
        char* buf = get_bytes(len);
        if (!buf) return 0;
        s = buf;
        return 1;
    }
    default:
        free(s);
        s = nullptr;
        return 1;
    }
}

int NetStream::route(datum* d) {
    if (!d) return 0;
    switch (stream->x_op) {
    case XDR_ENCODE:
        if (d->dsize < 0 || (d->dsize > 0 && !d->dptr)) return 0;
        return put_counted(d->dptr, static_cast<unsigned int>(d->dsize), opaque_limit_, "byte buffer");
    case XDR_DECODE: {
        unsigned int len = 0;
        if (!get_length(len, opaque_limit_, "byte buffer")) return 0;
        char* buf = get_bytes(len);
        if (!buf) return 0;
        d->dptr = buf;
        d->dsize = static_cast<int>(len);
        return 1;
    }
    default:
        free(d->dptr);
        d->dptr = nullptr;
        d->dsize = 0;
        return 1;
    }
}

bool NetStream::get_length(unsigned int& len, unsigned int limit, const char* what) {
    if (!xdr_u_int(stream, &len)) return false;
    if (len > limit) {
        log_over_limit(what, len, limit);
        return false;
    }
    return true;
}

bool NetStream::put_counted(const char* bytes, unsigned int len, unsigned int limit, const char* what) {
    if (len > limit) {
        log_over_limit(what, len, limit);
        return false;
    }
    // xdr_opaque only reads the bytes when encoding.
    return xdr_u_int(stream, &len) && xdr_opaque(stream, const_cast<char*>(bytes), len);
}

char* NetStream::get_bytes(unsigned int len) {
    size_t capacity = std::min(len, kReadStep);
    char* buf = static_cast<char*>(checked_realloc(nullptr, capacity + 1));
    size_t have = 0;
    while (have < len) {
        if (have == capacity) {
            capacity = std::min<size_t>(len, capacity * 2);
            buf = static_cast<char*>(checked_realloc(buf, capacity + 1));
        }
        auto step = static_cast<u_int>(capacity - have);
        if (!XDR_GETBYTES(stream, buf + have, step)) {
            free(buf);
            return nullptr;
        }
        have += step;
    }
    char pad[4];
    if (padding_of(len) && !XDR_GETBYTES(stream, pad, padding_of(len))) {
        free(buf);
        return nullptr;
    }
    buf[len] = '\0';
    return buf;
}

bool NetStream::count_within_limit(long count, const char* what) {
    if (count < 0) {
        dprintfx(D_ALWAYS, "NetStream: a %s count of %ld is negative, fd = %d.\n", what, count, get_fd());
        return false;
    }
    if (count > static_cast<long>(vector_limit_)) {
        dprintfx(D_ALWAYS, "NetStream: a %s of %ld elements exceeds the stream limit of %u elements, fd = %d.\n",
                 what, count, vector_limit_, get_fd());
        return false;
    }
    return true;
}

void NetStream::log_over_limit(const char* what, unsigned int len, unsigned int limit) {
    dprintfx(D_ALWAYS, "NetStream: a %s of %u bytes exceeds the stream limit of %u bytes, fd = %d.\n", what, len,
             limit, get_fd());
}
