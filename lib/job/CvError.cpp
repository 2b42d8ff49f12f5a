#include "job/CvError.h"

#include <cstdio>

void CvError::add(Severity severity, const string& text) { entries_.push_back({severity, text}); }

string CvError::text() const {
    string all;
    for (const Entry& e : entries_) {
        const int n = all.length();
        if (n > 0 && all.data()[n - 1] != '\n') all += "\n";
        all += e.text;
    }
    return all;
}

namespace {

void print_entry(const string& text, FILE* out) {
    const int n = text.length();
    std::fputs(text.data(), out);
    if (n == 0 || text.data()[n - 1] != '\n') std::fputc('\n', out);
}

}  // namespace

void CvError::explain(int severity, int to_stderr) const {
    for (const Entry& e : entries_)
        if (e.severity == severity) print_entry(e.text, to_stderr ? stderr : stdout);
}

void CvError::explain(int to_stderr) const {
    for (const Entry& e : entries_) print_entry(e.text, to_stderr ? stderr : stdout);
}
