#ifndef CV_UTIL_TEXTHASH_H
#define CV_UTIL_TEXTHASH_H

#include <cstddef>
#include <functional>
#include <string_view>

// The hash of a text for unordered containers keyed by std::string, made
// transparent: with std::equal_to<> as the equality, find(), count() and
// contains() take a C text or a string_view as it is, and build no key.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

#endif
