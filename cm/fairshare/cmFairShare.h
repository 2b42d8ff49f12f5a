#ifndef CM_CMFAIRSHARE_H
#define CM_CMFAIRSHARE_H

#include <cstdint>
#include <cstdio>
#include <memory>

#include "FairShare/FairShare.h"
#include "FairShare/FairShareHashtable.h"
#include "util/Hashtable.h"
#include "util/Vector.h"
#include "util/string.h"

class cmMachine;

// The fair-share divisors: what one share is worth in processor seconds and
// in Quazel compute-node seconds, and the counts they are worked out from.
// The divisors start as the largest finite double (every count 0).
class cmFairShare {
public:
    static double cpu_per_share;
    static double cnode_seconds_per_share;
    static int number_of_processors;
    static int number_of_QZ_cnodes;

    // Fair share is on when the cluster gives shares to share out.
    static bool isOn();
    static void calculateCpuPerShare(const char* caller);
    static void calculateCnodeSecondsPerShare(const char* caller);
    static void printData(const char* caller);
    static void addProcessors(int count, const string& machine, const char* caller);
    static void setNumberOfQzCnodes(int count, const char* caller);
    // `usage` / `per_share` truncated toward zero and clamped to 0 ..
    // 2147483647 (a tiny divisor cannot overflow the count).
    static int sharesOf(double usage, double per_share);
    // The clock's seconds (Clock::current()), and a time as local time text
    // for the log lines.
    static int64_t now();
    static string timeText(int64_t when);
};

// The central manager's usage record of one user or group: the sum of the
// latest contribution of every schedd, decayed to the record's time stamp,
// and the used shares worked out from it. The contributions are held by
// reference in a table of the record's own, keyed by schedd machine name,
// guarded (inside the record's lock) by that table's lock.
class cmFairShareData : public FairShareData {
public:
    // The record of `first`'s user or group, with `first` as the
    // contribution of `schedd`.
    cmFairShareData(const string& schedd, FairShareData* first);
    ~cmFairShareData() override;

    // Recomputes both counts from the usage; answers used_shares.
    int calculate_used_shares();
    // Decays the usage to `when` (0: now), then recomputes the counts.
    int update_shares(int64_t when);
    // The counts, refreshed first when the clock has passed the time stamp.
    int get_used_shares();
    int get_used_qz_shares();
    // The counts as last computed, without a refresh.
    int usedShares() const { return used_shares; }
    int usedQzShares() const { return used_qz_shares; }
    // Replaces `schedd`'s contribution by `received`, unless `received` is
    // older than it. Takes the record's lock.
    void updateExistingRecord(const string& schedd, FairShareData* received, const char* caller);
    // The two record lines (CPU and Quazel), naming `caller`.
    void printData(const char* caller);
    // Decays every contribution to `now`; the caller holds the record lock.
    void updateContributions(const char* caller, int64_t now);
    FairShareHashtable& contributions() { return *scheddContributions; }

private:
    std::unique_ptr<FairShareHashtable> scheddContributions;
    int used_shares = 0;
    int used_qz_shares = 0;
};

// The daemon's table of fair-share usage records ("globalCMFairShareHashtable").
// Merges, get_used_shares and update_ALL take the table lock for writing;
// the save, the queries and checkSchedds take it for reading and each record
// for writing. The table lock always comes before a record lock.
class cmFairShareHashtable : public FairShareHashtable {
public:
    // The byte offset of the save file's stored text. It keeps every byte a
    // record line can hold (0x20 to 0x7E) clear of the line feed and the zero
    // byte. It hides nothing: the file is as readable as the table it holds.
    static constexpr unsigned char kSaveFileShift = 0x30;

    explicit cmFairShareHashtable(const char* table_name) : FairShareHashtable(table_name) {}

    // Merges the table `schedd` sent (null: ignored).
    void receiveNewData(const string& schedd, FairShareHashtable* table, const char* caller);
    // Merges one received record; the caller holds the table's write lock.
    void updateOneRecord(const string& schedd, FairShareData* received, const char* caller);
    // The used shares of `key`, its Quazel used shares in `qz`; 0 and 0
    // without such a record.
    int get_used_shares(const string& key, int& qz);
    // Decays every record and every contribution to now. The counts are
    // recomputed at their next reading.
    void update_ALL(const char* caller);
    // The time each schedd's table last arrived, by schedd name (a copy,
    // taken under the read lock).
    int contributingSchedd(const string& schedd);

    // The save file (docs/fair-share.md). 0 when every byte was written and
    // flushed; -1 for a null stream; otherwise the error (EIO when the
    // stream failed without one). The caller removes the file on an error.
    int saveToFile(FILE* file);
    // A new plain table named `name` with the records of a save file, every
    // record at the file's time with index -1; null for a null stream, a
    // read error or any line that breaks the format (the message says which).
    static std::unique_ptr<FairShareHashtable> restoreFromFile(FILE* file, const string& name);

    // The rows of the fair-share query, over every record, or over the
    // names asked for (users first, in the order given). The allotted shares
    // come from the name's stanza: a query creates no user or group record.
    int getQueryData(Vector<string>& names, Vector<int>& types, Vector<int>& allocated, Vector<int>& used,
                     Vector<int>& qz_used);
    int getQueryData(Vector<string>& users, Vector<string>& groups, Vector<string>& names, Vector<int>& types,
                     Vector<int>& allocated, Vector<int>& used, Vector<int>& qz_used);
    // Splits the contributing schedds into those up (each machine with one
    // reference for the caller) and the names of those down; answers the
    // number down. A schedd the daemon no longer knows is in neither.
    int checkSchedds(Vector<cmMachine*>& up, Vector<string>& down);

private:
    Hashtable<string, int> contributing_schedds;
};

#endif
