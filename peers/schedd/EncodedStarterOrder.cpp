// A starter order encoded once for the start orders to all of a step's
// machines. The order is routed onto a memory stream as one record; the
// record's fragments are joined with their marks left out, so that the
// bytes can go into a delivery's record as they are: XDR items are whole
// words, and a record stream cuts its fragments where its buffer is full
// whether it is handed the items one by one or as one block (write() says
// how the record's end is kept the same).
#include "EncodedStarterOrder.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "StarterOrder.h"
#include "sdo/CvStream.h"

namespace {

constexpr uint32_t kLastFragment = 0x80000000u;

// The payload of the records in `data`, each fragment's mark left out;
// false when a mark names more bytes than follow it.
bool join_fragments(const char* data, size_t size, std::vector<char>& payload) {
    size_t at = 0;
    while (at + sizeof(uint32_t) <= size) {
        uint32_t mark = 0;
        memcpy(&mark, data + at, sizeof mark);
        const size_t length = ntohl(mark) & ~kLastFragment;
        at += sizeof mark;
        if (length > size - at) return false;
        payload.insert(payload.end(), data + at, data + at + length);
        at += length;
    }
    return at == size;
}

}  // namespace

EncodedStarterOrder::EncodedStarterOrder(StarterOrder& order)
    : step_id_(order.step_id.data()), dispatch_(order.dispatch) {
    CvStream out(XDR_ENCODE);
    if (!order.route(out) || !out.endofrecord(TRUE)) return;
    datum record = out.take_bytes();
    encoded_ = join_fragments(record.dptr, static_cast<size_t>(record.dsize), bytes_) &&
               bytes_.size() >= sizeof(uint32_t);
    free(record.dptr);
    if (!encoded_) bytes_.clear();
}

// A record stream hands a block over and sends its fragment as soon as the
// buffer is full, but an int only once the next item finds it full: the
// order's last word goes as the int it was (the order's last item is one),
// so that an order that ends just where a fragment ends is cut there as
// its route cut it, with no empty last fragment after it.
bool EncodedStarterOrder::write(CvStream& s) const {
    if (!encoded_) return false;
    const unsigned int leading = static_cast<unsigned int>(bytes_.size() - sizeof(uint32_t));
    uint32_t last = 0;
    memcpy(&last, bytes_.data() + leading, sizeof last);
    unsigned int last_word = ntohl(last);
    return XDR_PUTBYTES(s.xdrs(), const_cast<char*>(bytes_.data()), leading) && s.route(last_word);
}
