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

void CvError::explain(int severity, int to_stderr) const {
    FILE* out = to_stderr ? stderr : stdout;
    for (const Entry& e : entries_) {
        if (e.severity != severity) continue;
        const int n = e.text.length();
        std::fputs(e.text.data(), out);
        if (n == 0 || e.text.data()[n - 1] != '\n') std::fputc('\n', out);
    }
}
