#ifndef TESTS_SUPPORT_RAWXDR_H
#define TESTS_SUPPORT_RAWXDR_H

#include <string>
#include <vector>

#include "PeerKit.h"
#include "sdo/CvStream.h"
#include "sdo/Element.h"

// A plain XDR value in a peer kit's payload (the kit's own elements carry
// their type in front): what the daemons' reports are made of.
class RawXdr : public Element {
public:
    enum Kind { NUMBER, TEXT, BYTES };
    explicit RawXdr(int v) : kind(NUMBER), number(v) {}
    explicit RawXdr(const std::string& t) : kind(TEXT), text(t.c_str()) {}
    explicit RawXdr(std::vector<char> b) : kind(BYTES), bytes(std::move(b)) {}
    CV_Type type() const override { return kind == TEXT ? CV_StringType : CV_IntegerType; }
    int route(CvStream& s) override {
        if (kind == TEXT) return s.route(text);
        if (kind == NUMBER) return s.route(number);
        datum d{bytes.data(), static_cast<int>(bytes.size())};
        return s.route(&d);
    }
    void clear() override {}

private:
    Kind kind;
    int number = 0;
    string text;
    std::vector<char> bytes;
};

inline PeerElement raw(int v) { return peer_element(new RawXdr(v)); }
inline PeerElement raw(const std::string& t) { return peer_element(new RawXdr(t)); }
// A counted buffer.
inline PeerElement raw_buffer(std::vector<char> b) { return peer_element(new RawXdr(std::move(b))); }

#endif
