/*
 * Encodes an element into a memory stream, then reads the record back word by word.
 */
#include "fwork/ElementRecord.h"

#include "sdo/CvStream.h"
#include "sdo/Element.h"

std::vector<unsigned char> element_record(Element& e) {
    CvStream out(XDR_ENCODE);
    std::vector<unsigned char> bytes;
    if (!out.route(e) || !out.endofrecord(TRUE)) return bytes;
    out.decode();
    // XDR keeps everything in units of four bytes
    unsigned int word = 0;
    // Most significant byte first: 0x01020304 is stored as 01 02 03 04.
    while (out.route(word))
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<unsigned char>(word >> shift));
    return bytes;
}
