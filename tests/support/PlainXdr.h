#ifndef CV_TESTS_SUPPORT_PLAINXDR_H
#define CV_TESTS_SUPPORT_PLAINXDR_H

// Reads the plain XDR a peer received (ints and strings routed field by
// field, not the self-describing element form), in order.

#include <string>
#include <vector>

namespace plain_xdr {

class Reader {
public:
    explicit Reader(const std::vector<unsigned char>& b) : bytes(b) {}
    bool integer(int& v) {
        if (at + 4 > bytes.size()) return false;
        v = static_cast<int>((unsigned(bytes[at]) << 24) | (unsigned(bytes[at + 1]) << 16) |
                             (unsigned(bytes[at + 2]) << 8) | bytes[at + 3]);
        at += 4;
        return true;
    }
    bool text(std::string& s) {
        int n = 0;
        if (!integer(n) || n < 0 || at + static_cast<size_t>(n) > bytes.size()) return false;
        s.assign(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at) + n);
        at += (static_cast<size_t>(n) + 3) / 4 * 4;
        return true;
    }
    size_t left() const { return bytes.size() - at; }
    // What is left unread, as it is.
    std::vector<char> rest() const { return std::vector<char>(bytes.begin() + static_cast<long>(at), bytes.end()); }

private:
    const std::vector<unsigned char>& bytes;
    size_t at = 0;
};

}  // namespace plain_xdr

#endif
