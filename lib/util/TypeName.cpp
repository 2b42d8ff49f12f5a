/*
 * Cuts T's name out of a signature by plain text search.
 */
#include "util/TypeName.h"

#include <cstring>

string type_name_from_signature(const char* signature) {
    static const char* const markers[] = {"[with T = ", "[T = "};
    for (const char* marker : markers) {
        const char* start = std::strstr(signature, marker);
        if (!start) continue;
        start += std::strlen(marker);
        // Searched from the end, so "[T = int[3]]" gives "int[3]" with its inner brackets.
        const char* end = std::strrchr(start, ']');
        if (!end) end = start + std::strlen(start);
        return string(start, static_cast<int>(end - start));
    }
    return string(signature);
}
