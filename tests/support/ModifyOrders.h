#ifndef CORV_TESTS_SUPPORT_MODIFYORDERS_H
#define CORV_TESTS_SUPPORT_MODIFYORDERS_H

#include <memory>
#include <vector>

#include "sdo/Element.h"
#include "sdo/CvStream.h"
#include "job/CvModifyParms.h"

// The modify request a peer kit received (its payload's bytes, record
// marks left out), read back into its parameters; null when it does not
// read as one.
inline std::unique_ptr<CvModifyParms> modify_parms_of(const std::vector<unsigned char>& body) {
    const auto n = static_cast<unsigned int>(body.size());
    std::vector<unsigned char> rec{static_cast<unsigned char>(0x80 | (n >> 24)), static_cast<unsigned char>(n >> 16),
                                   static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    rec.insert(rec.end(), body.begin(), body.end());
    CvStream in(rec.data(), rec.size());
    auto parms = std::make_unique<CvModifyParms>(CMD_FROM_CM);
    Element* into = parms.get();
    if (!Element::route_decode(in, into)) return nullptr;
    return parms;
}

#endif
