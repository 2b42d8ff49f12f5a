#ifndef CV_TESTS_FWORK_STREAMTESTSUPPORT_H
#define CV_TESTS_FWORK_STREAMTESTSUPPORT_H

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "sdo/CvStream.h"
#include "util/FileDesc.h"

using Bytes = std::vector<unsigned char>;

inline Bytes written(const NetRecordStream& s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.memory_data());
    return Bytes(p, p + s.memory_size());
}

// The record-marking header of a last fragment of `n` bytes, then the bytes.
inline Bytes record(const Bytes& body) {
    auto n = static_cast<unsigned int>(body.size());
    Bytes out;
    out.reserve(4 + body.size());
    for (unsigned int shift : {24u, 16u, 8u, 0u}) out.push_back(static_cast<unsigned char>(n >> shift));
    out[0] |= 0x80;
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The body of the one record that `route` writes (without its marking
// header); the test fails when the route or the record's end fails.
inline Bytes routed_body(const std::function<int(CvStream&)>& route) {
    CvStream s(XDR_ENCODE);
    EXPECT_EQ(route(s), 1);
    EXPECT_TRUE(s.endofrecord(TRUE));
    Bytes all = written(s);
    return Bytes(all.begin() + 4, all.end());
}

// A decoding stream over one record holding `b`.
struct RecordReader {
    explicit RecordReader(const Bytes& b) : rec(record(b)), s(rec.data(), rec.size()) { s.decode(); }
    Bytes rec;
    CvStream s;
};

// A 32-bit XDR integer: four bytes, most significant first.
inline Bytes be32(unsigned int u) {
    return {static_cast<unsigned char>(u >> 24), static_cast<unsigned char>(u >> 16),
            static_cast<unsigned char>(u >> 8), static_cast<unsigned char>(u)};
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline std::string hex(const Bytes& b) {
    std::string s;
    char buf[4];
    for (unsigned char c : b) {
        snprintf(buf, sizeof buf, "%02x ", c);
        s += buf;
    }
    return s;
}

// Two connected stream sockets, each with a descriptor object.
struct SocketPair {
    SocketPair() {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) throw std::runtime_error("socketpair");
        a = std::make_unique<FileDesc>(fds[0]);
        b = std::make_unique<FileDesc>(fds[1]);
    }
    std::unique_ptr<FileDesc> a, b;
};

#endif
