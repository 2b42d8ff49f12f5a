#ifndef CORV_TESTS_CM_RUNPOLICYTEXT_H
#define CORV_TESTS_CM_RUNPOLICYTEXT_H

// What tests and benchmarks of startd reports share: a run policy written
// compactly, and the teardown of the class records machines made.

#include <string>
#include <vector>

#include "records/ClassRec.h"
#include "daemon/cm.h"
#include "util/string.h"

// A run policy in the stream form, from "S:<starters>:<data-staging
// starters> C:<class>:<configured>:<in use>:<drain marks> ..." and a START
// expression.
inline string runPolicy(const char* compact, const char* start = "") {
    std::string out = "mode general";
    std::string words = compact;
    size_t pos = 0;
    while (pos < words.size()) {
        size_t end = words.find(' ', pos);
        if (end == std::string::npos) end = words.size();
        std::string w = words.substr(pos, end - pos);
        pos = end + 1;
        std::vector<std::string> f;
        size_t s = 0;
        for (size_t c; (c = w.find(':', s)) != std::string::npos; s = c + 1) f.push_back(w.substr(s, c - s));
        f.push_back(w.substr(s));
        if (f[0] == "S") out += "\nstarters " + f[1] + " " + f[2] + "\ntasks -1 -1";
        if (f[0] == "C") out += "\nclass " + f[1] + " " + f[4] + " " + f[2] + " " + f[3];
    }
    out += std::string("\nstart ") + start;
    return string(out.c_str());
}

// The class records the machines' initiators made; they live as long as
// the daemon's class path, which does not own them.
inline void dropClassRecords(cm* daemon) {
    std::vector<ClassRec*> records;
    for (ClassRec* r = daemon->classpath.first(); r; r = daemon->classpath.next()) records.push_back(r);
    daemon->classpath.destroy();
    for (ClassRec* r : records) delete r;
}

#endif
