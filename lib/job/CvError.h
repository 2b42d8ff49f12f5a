#ifndef CV_JOB_CVERROR_H
#define CV_JOB_CVERROR_H

#include "util/string.h"

// An error a library call hands its caller, who deletes it.
class CvError {
public:
    explicit CvError(const string& text) : text_(text) {}
    const string& text() const { return text_; }
    // Prints the text on standard error (any `to_stderr` but 0) or standard
    // output, ending it with a newline when it has none.
    void explain(int to_stderr) const;

private:
    string text_;
};

#endif
