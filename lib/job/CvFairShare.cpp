// The fair-share order and query of cvfs.
#include "job/CvFairShare.h"

#include <cstdio>

#include "fwork/Acknowledgement.h"
#include "fwork/AllCommands.h"
#include "job/CmQuery.h"
#include "job/CvError.h"
#include "job/CvFairShareParms.h"
#include "job/CvJobControl.h"
#include "job/CvQueryJobs.h"
#include "sdo/CvStream.h"
#include "sdo/Element.h"
#include "util/Catalog.h"

namespace {

constexpr int kNotSent = -1;
constexpr const char* kCommand = "cvfs";

int refuse(CvError** error, const string& text, int result) {
    if (error) *error = new CvError(text);
    return result;
}

// The save file's name: the time it was asked for, so that saves do not
// overwrite one another.
string save_file_name() {
    string name;
    name.sprintf("fair_share_data.%ld", static_cast<long>(time(nullptr)));
    return name;
}

// The answer's vectors: each its count, then the elements.
constexpr int kMaxEntries = 1 << 20;

template <class T>
bool read_vector(CvStream& stream, Vector<T>& into) {
    int count = 0;
    if (!stream.route(count) || count < 0 || count > kMaxEntries) return false;
    for (int i = 0; i < count; ++i) {
        T value{};
        if (!stream.route(value)) return false;
        into.insert(value);
    }
    return true;
}

}  // namespace

int cv_fair_share(int, CvError** error, CV_fair_share_param* param) {
    if (error) *error = nullptr;
    if (!param || (param->operation != FAIR_SHARE_SAVE && param->operation != FAIR_SHARE_RESET))
        return refuse(error, "cvfs: No fair-share operation was given.", kNotSent);
    string text;
    if (!cv_configuration_loaded()) {
        cv_catmsg(text, 1, 17, "%1$s: 2512-023 Could not obtain configuration data.\n", kCommand);
        return refuse(error, text, kNotSent);
    }
    CvFairShareParms parms(CMD_FROM_USER);
    parms.operation = param->operation;
    if (param->operation == FAIR_SHARE_SAVE) {
        parms.savedir = param->savedir ? param->savedir : "";
        parms.savefile = save_file_name();
    } else if (param->savedfile) {
        parms.savefile = param->savedfile;
    }
    int answer = kNotSent;
    const bool answered = cv_exchange_job_control(FairShareOrderCmd, parms, cv_first_central_manager(),
                                                  [&answer](CvStream& s) { return cv_read_ack(s, answer) != 0; });
    if (!answered) {
        cv_catmsg(text, 1, 34, "%1$s: 2512-041 Failed to connect to Corvane.\n", kCommand);
        return refuse(error, text, kNotSent);
    }
    switch (answer) {
    case 0:
        if (param->operation == FAIR_SHARE_SAVE && error) {
            text.sprintf("%s: The fair share data has been saved to %s/%s on the central manager.", kCommand,
                         parms.savedir.data(), parms.savefile.data());
            *error = new CvError(text, CvError::SEVINFO);
        }
        return 0;
    case -41:
        cv_catmsg(text, 1, 19, "%1$s: 2512-025 Only the Corvane administrator is permitted to issue this command.\n",
                  kCommand);
        break;
    case -40: cv_catmsg(text, 1, 150, "%1$s: 2512-710 Support for fair share scheduling is not enabled.\n", kCommand); break;
    case -39:
        cv_catmsg(text, 1, 76,
                  "%1$s: The scheduler in use does not support this function. This function is only available under "
                  "the \"%2$s\" scheduler.\n",
                  kCommand, "BACKFILL");
        break;
    case -38: text.sprintf("%s: A schedd that contributed fair share data is down; nothing was reset.", kCommand); break;
    case -42: text.sprintf("%s: The saved fair share data cannot be read.", kCommand); break;
    case -43: text.sprintf("%s: The fair share data cannot be saved.", kCommand); break;
    default: text.sprintf("%s: The central manager refused the request (%d).", kCommand, answer); break;
    }
    return refuse(error, text, answer);
}

int CvQueryFairShare::setRequest(int flag, char** list) {
    if (flag == QUERY_ALL) {
        parms_.setFlag(QUERY_ALL);
        return 0;
    }
    if (flag != QUERY_USER && flag != QUERY_GROUP) return -1;
    parms_.setFlag((parms_.getFlag() & ~QUERY_ALL) | flag);
    Vector<string>& into = flag == QUERY_USER ? parms_.user_list : parms_.group_list;
    into.clear();
    for (char** w = list; w && *w; ++w) into.insert(string(*w));
    return 0;
}

int CvQueryFairShare::readAnswer(CvStream& stream) {
    int entries = 0;
    if (!stream.route(entries)) return QUERY_RECEIVE_FAILED;
    if (entries < 0) {
        refusal_ = entries;
        return 0;
    }
    int when = 0;
    Vector<string> names;
    Vector<int> types, allocated, used, qz_used;
    if (!stream.route(when) || !stream.route(answer_.total_shares) || !stream.route(answer_.interval) ||
        !read_vector(stream, names) || !read_vector(stream, types) || !read_vector(stream, allocated) ||
        !read_vector(stream, used) || !read_vector(stream, qz_used))
        return QUERY_RECEIVE_FAILED;
    const int n = names.size();
    if (types.size() != n || allocated.size() != n || used.size() != n || qz_used.size() != n)
        return QUERY_RECEIVE_FAILED;
    answer_.current_time = when;
    for (int i = 0; i < n; ++i)
        answer_.entries.push_back({names[i], types[i], allocated[i], used[i], qz_used[i]});
    return 0;
}

const FairShareAnswer* CvQueryFairShare::getAnswer(int* error) {
    answer_ = FairShareAnswer();
    refusal_ = 0;
    string host = cv_configuration_loaded() ? cv_first_central_manager() : "";
    int rc = cm_query_exchange(QueryFairShareCmd, parms_, host, [this](CvStream& s) { return readAnswer(s); });
    if (rc == 0 && refusal_ != 0) rc = refusal_;
    if (error) *error = rc;
    return rc == 0 ? &answer_ : nullptr;
}
