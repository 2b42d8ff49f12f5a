#include "job/CvError.h"

#include <cstdio>

void CvError::explain(int to_stderr) const {
    FILE* out = to_stderr ? stderr : stdout;
    const int n = text_.length();
    std::fputs(text_.data(), out);
    if (n == 0 || text_.data()[n - 1] != '\n') std::fputc('\n', out);
}
