#ifndef CV_TESTS_RASRECORD_H
#define CV_TESTS_RASRECORD_H

// A reader of the RAS record format (docs/ras.md), independent of the writer.

#include <string>
#include <vector>

namespace rastest {

// Room in a module's queue for every record a case writes and reads back. A
// record that finds the queue full is dropped, and on a loaded machine the
// writer thread may not run until the case has written all of its records.
constexpr int kQueueForEveryRecord = 1 << 16;

inline std::vector<std::string> splitRecords(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

inline int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Splits a record line at unescaped separators and undoes the escapes.
inline std::vector<std::string> splitFields(const std::string& line, char sep = '|') {
    std::vector<std::string> out(1);
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == sep) {
            out.emplace_back();
        } else if (c == '\\' && i + 1 < line.size()) {
            char e = line[++i];
            if (e == 'n') out.back() += '\n';
            else if (e == 'r') out.back() += '\r';
            else if (e == 't') out.back() += '\t';
            else if (e == 'x' && i + 2 < line.size()) {
                out.back() += static_cast<char>(hexValue(line[i + 1]) * 16 + hexValue(line[i + 2]));
                i += 2;
            } else out.back() += e;
        } else {
            out.back() += c;
        }
    }
    return out;
}

}  // namespace rastest

#endif
