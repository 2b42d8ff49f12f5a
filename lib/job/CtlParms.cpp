/*
 * Turns the words of a control command into a control code and a word list, and moves the record
 * between its members and stream fields. setCtlParms() sets the code and list on the requesting
 * side, encode() routes the fields in the order of kFields, and do_insert() stores them on
 * arrival. Parsing does not touch the user name or uid, which have their own setters.
 */
#include "job/CtlParms.h"

#include <cstring>

#include "sdo/ArrayElement.h"

namespace {

constexpr CV_Specification kFields[] = {
    CV_VarCmdParmsName,
    CV_VarCtlParmsUid,
    CV_VarCtlParmsType,
    CV_VarCtlParmsClassList,
};

}  // namespace

int CtlParms::encode(CvStream& stream) {
    for (CV_Specification id : kFields)
        if (!route_variable(stream, id)) return 0;
    return 1;
}

Element* CtlParms::fetch(CV_Specification id) {
    switch (id) {
        case CV_VarCmdParmsName: return Element::allocate_string(getName());
        case CV_VarCtlParmsUid: return Element::allocate_int(uid);
        case CV_VarCtlParmsType: return Element::allocate_int(type);
        case CV_VarCtlParmsClassList: return Element::allocate_array(CV_StringType, class_list);
        default: return nullptr;
    }
}

int CtlParms::do_insert(CV_Specification id, Element* e) {
    if (!e) return 0;
    switch (id) {
        // The name is private to the base class, so it is read into a local and passed through
        // setName().
        case CV_VarCmdParmsName: {
            string name;
            e->to_string(name);
            setName(name);
            return 1;
        }
        case CV_VarCtlParmsUid: return e->to_int(uid);
        case CV_VarCtlParmsType: return e->to_int(type);
        case CV_VarCtlParmsClassList: return e->to_vector(class_list);
        default: return 0;
    }
}

namespace {

struct KeywordCode {
    const char* keyword;
    int type;
};

// The keywords that take no words after them.
constexpr KeywordCode kPlainKeywords[] = {
    {"stop", CTL_SHUTDOWN}, {"recycle", CTL_RECYCLE}, {"reconfig", CTL_REREAD_CONFIG}, {"flush", CTL_FLUSH},
    {"suspend", CTL_SUSPEND}, {"version", CTL_VERSION}, {"ckconfig", CTL_CKCONFIG}, {"rmshm", CTL_RMSHM},
};

// A null word matches no keyword.
bool is(const char* word, const char* keyword) { return word && std::strcmp(word, keyword) == 0; }

}  // namespace

// `words` counts what follows the keyword: argc 4 with index 1 leaves 2. In each branch the checks
// come before the assignment of `type`, so a failed call keeps the former code, though the list is
// already empty once the index test has passed.
int CtlParms::setCtlParms(int argc, char** argv, int index) {
    if (index < 0 || index >= argc || !argv[index]) return -2;
    const char* keyword = argv[index];
    const int words = argc - index - 1;
    char** word = argv + index + 1;
    // Keeps words from an earlier call out of this request.
    class_list.clear();
    for (const KeywordCode& k : kPlainKeywords)
        if (is(keyword, k.keyword)) {
            if (words > 0) return -2;
            type = k.type;
            return 0;
        }
    if (is(keyword, "start")) {
        if (words > 1 || (words == 1 && !is(word[0], "drained"))) return -2;
        type = words == 1 ? CTL_BOOTDRAINED : CTL_BOOT;
        return 0;
    }
    if (is(keyword, "drain") || is(keyword, "resume")) {
        const bool drain = is(keyword, "drain");
        if (words == 0) {
            type = drain ? CTL_DRAIN : CTL_RESUME;
        } else if (is(word[0], "schedd")) {
            if (words > 1) return -2;
            type = drain ? CTL_DRAINSCHEDD : CTL_RESUMESCHEDD;
        } else if (is(word[0], "startd")) {
            // "drain startd" alone addresses the whole startd, while "drain startd small large"
            // gives CTL_DRAINCLASS with small and large in the list. The loop starts at 1 to skip
            // the word "startd" itself.
            type = words == 1 ? (drain ? CTL_DRAINSTARTD : CTL_RESUMESTARTD) : (drain ? CTL_DRAINCLASS : CTL_RESUMECLASS);
            for (int i = 1; i < words; ++i) class_list.insert(string(word[i]));
        } else {
            return -2;
        }
        return 0;
    }
    if (is(keyword, "purge")) {
        if (words == 0) return -1;
        type = CTL_PURGE;
        // For a purge the class list carries the machine names.
        for (int i = 0; i < words; ++i) class_list.insert(string(word[i]));
        return 0;
    }
    if (is(keyword, "capture")) {
        if (words == 0) return -3;
        if (words > 1) return -2;
        type = CTL_CAPTURE;
        // Here the list holds one entry, the event name.
        class_list.insert(string(word[0]));
        return 0;
    }
    if (is(keyword, "dumplogs")) {
        if (words > 1) return -2;
        if (words == 1 && !is(word[0], "buffer") && !is(word[0], "locks")) return -4;
        // "dumplogs" and "dumplogs buffer" both give CTL_DUMPLOGS; only "locks" selects the other
        // code.
        type = words == 1 && is(word[0], "locks") ? CTL_DUMPLOCKS : CTL_DUMPLOGS;
        return 0;
    }
    return -2;
}
