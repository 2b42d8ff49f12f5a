#ifndef CV_JOB_CVERROR_H
#define CV_JOB_CVERROR_H

#include <vector>

#include "util/string.h"

// What a library call has to tell its caller: entries, each with its
// severity. Informational entries are for whoever asked for them; errors
// say why the call failed.
class CvError {
public:
    enum Severity { SEVINFO = 0, SEVERROR = 1 };

    CvError() = default;
    explicit CvError(const string& text, Severity severity = SEVERROR) { add(severity, text); }
    void add(Severity severity, const string& text);
    // Every entry's text, one after the other, on lines of their own.
    string text() const;
    // Prints the entries of `severity` on standard error (any `to_stderr`
    // but 0) or standard output, each ending with a newline.
    void explain(int severity, int to_stderr) const;
    // Every entry, whatever its severity, in the order they came.
    void explain(int to_stderr) const;

private:
    struct Entry {
        Severity severity;
        string text;
    };
    std::vector<Entry> entries_;
};

#endif
