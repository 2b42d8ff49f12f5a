#ifndef CV_JOB_CVFAIRSHARE_H
#define CV_JOB_CVFAIRSHARE_H

#include <ctime>
#include <vector>

#include "job/QueryParms.h"
#include "util/string.h"

class CvError;
class CvStream;

// A fair-share order: `operation` FAIR_SHARE_SAVE with the directory on the
// central manager's side to save into, or FAIR_SHARE_RESET with the saved
// file to restore (a full path), null to clear the history.
struct CV_fair_share_param {
    int operation;
    char* savedir;
    char* savedfile;
};

// Sends the order to the central manager. Answers 0 when it was carried
// out (a save leaves the file's name in `*error` as information);
// otherwise the central manager's result (-38 a schedd is down, -39 not
// the backfill scheduler, -40 fair share off, -41 no administrator, -42
// the file cannot be read, -43 it cannot be written) or -1 when it could
// not be sent, and `*error` says why.
int cv_fair_share(int version, CvError** error, CV_fair_share_param* param);

// The fair-share state as the query answers it.
struct FairShareAnswer {
    time_t current_time = 0;
    int total_shares = 0;
    int interval = 0;
    struct Entry {
        string name;
        int type = 0;   // 0 user, another value group
        int allocated = 0, used = 0, qz_used = 0;
    };
    std::vector<Entry> entries;
};

// The fair-share query of a command (QueryFairShareCmd): QUERY_ALL, or
// QUERY_USER and QUERY_GROUP with their lists (both may be set).
class CvQueryFairShare {
public:
    CvQueryFairShare() : parms_(CMD_FROM_USER) {}

    // 0 when set; -1 for another flag.
    int setRequest(int flag, char** list);
    // Sends the query to the central manager; null with `*error` negative:
    // the central manager's refusal (-39, -40, -41) or a QueryError.
    const FairShareAnswer* getAnswer(int* error);
    int readAnswer(CvStream& stream);

private:
    QueryParms parms_;
    FairShareAnswer answer_;
    int refusal_ = 0;
};

#endif
