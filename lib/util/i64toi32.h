#ifndef CV_UTIL_I64TOI32_H
#define CV_UTIL_I64TOI32_H

#include <cstdint>

// Narrows a 64-bit value (a time, a count) to 32 bits for peers that carry
// it as a 32-bit int. Values outside the int32 range are clamped to its
// nearest end rather than wrapped: a far-future time stays far in the future.
constexpr int32_t i64toi32(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

#endif
