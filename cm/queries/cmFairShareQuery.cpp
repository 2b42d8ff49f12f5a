// What the fair-share query and order read from the daemon's table: the rows
// of the query (name, type, allotted, used and Quazel used shares) and the
// schedds that contributed usage, up or down. A query changes no record of
// the daemon: the allotted shares are read from the stanzas, so asking for
// a name creates no user or group record.

#include <vector>

#include "base/Stanzas.h"
#include "fairshare/cmFairShare.h"
#include "machines/cmMachine.h"
#include "config/CvGroup.h"
#include "config/CvUser.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

namespace {

const char* const kQueryAll = "cmFairShareHashtable::getQueryData";
const char* const kQueryNamed =
    "int cmFairShareHashtable::getQueryData(Vector<string>&, Vector<string>&, Vector<string>&, Vector<int>&, "
    "Vector<int>&, Vector<int>&, Vector<int>&)";
const char* const kCheckSchedds = "int cmFairShareHashtable::checkSchedds(Vector<cmMachine*>&, Vector<string>&)";

struct Row {
    string name;
    int type = 0;
    string key;
    int used = 0;
    int qz_used = 0;
};

// The counts of a record (refreshed); the caller holds the table lock.
void readCounts(FairShareData* record, Row& row, const char* caller) {
    auto* own = dynamic_cast<cmFairShareData*>(record);
    if (!own) return;
    own->lockWrite(caller);
    row.used = own->get_used_shares();
    row.qz_used = own->get_used_qz_shares();
    own->unlock(caller);
}

// The shares the user's or group's stanza (else the "default" stanza)
// allots; 0 without either.
int allottedShares(const string& name, int type) {
    const bool user = type == FairShare::FAIR_SHARE_USER;
    CvConfig* stanza = find_stanza_or_default(name.data(), user ? CV_UserType : CV_GroupType);
    if (!stanza) return 0;
    const int shares = user ? static_cast<CvUser*>(stanza)->get_fair_shares()
                            : static_cast<CvGroup*>(stanza)->get_fair_shares();
    stanza->rel_ref(kQueryAll);
    return shares;
}

// Appends the rows, with their allotted shares, after the table was let go.
int appendRows(const std::vector<Row>& rows, Vector<string>& names, Vector<int>& types, Vector<int>& allocated,
               Vector<int>& used, Vector<int>& qz_used) {
    for (const Row& row : rows) {
        const int total = allottedShares(row.name, row.type);
        names.insert(row.name);
        types.insert(row.type);
        allocated.insert(total);
        used.insert(row.used);
        qz_used.insert(row.qz_used);
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: total_shares: %d, used_shares: %d, used_qz_shares: %d\n",
                 kQueryAll, row.key.data(), total, row.used, row.qz_used);
    }
    return names.size();
}

}  // namespace

int cmFairShareHashtable::getQueryData(Vector<string>& names, Vector<int>& types, Vector<int>& allocated,
                                       Vector<int>& used, Vector<int>& qz_used) {
    std::vector<Row> rows;
    lockRead(kQueryAll);
    do_for_each([&](const string& key, FairShareData* record) {
        Row row;
        row.name = record->getName();
        row.type = record->getType();
        row.key = key;
        readCounts(record, row, kQueryAll);
        rows.push_back(row);
    });
    unlock(kQueryAll);
    return appendRows(rows, names, types, allocated, used, qz_used);
}

int cmFairShareHashtable::getQueryData(Vector<string>& users, Vector<string>& groups, Vector<string>& names,
                                       Vector<int>& types, Vector<int>& allocated, Vector<int>& used,
                                       Vector<int>& qz_used) {
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s\n", kQueryNamed);
    std::vector<Row> rows;
    auto ask = [&](const string& name, int type) {
        Row row;
        row.name = name;
        row.type = type;
        row.key = FairShare::formKey(name, type);
        if (FairShareData* record = do_find(row.key)) readCounts(record, row, kQueryNamed);
        rows.push_back(row);
    };
    lockRead(kQueryNamed);
    for (int i = 0; i < users.size(); ++i) ask(users[i], FairShare::FAIR_SHARE_USER);
    for (int i = 0; i < groups.size(); ++i) ask(groups[i], FairShare::FAIR_SHARE_GROUP);
    unlock(kQueryNamed);
    return appendRows(rows, names, types, allocated, used, qz_used);
}

int cmFairShareHashtable::checkSchedds(Vector<cmMachine*>& up, Vector<string>& down) {
    up.clear();
    down.clear();
    lockRead(kCheckSchedds);
    for (auto it = contributing_schedds.begin(); it != contributing_schedds.end(); ++it) {
        const string& name = it.key();
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: machine %s last sent FairShareData at %s\n", kCheckSchedds,
                 name.data(), cmFairShare::timeText(*it).data());
        auto* machine = dynamic_cast<cmMachine*>(Machine::find_machine(name.data()));
        if (!machine) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Can't find cmMachine for %s\n", kCheckSchedds, name.data());
            continue;
        }
        lockMachineRead(machine->machine_lock(), machine->name.data(), kCheckSchedds, __LINE__);
        const bool is_up = machine->schedd_state < 1;
        unlockMachine(machine->machine_lock(), machine->name.data(), kCheckSchedds, __LINE__);
        if (is_up) {
            up.insert(machine);   // keeps find_machine's reference for the caller
            dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Schedd Machine %s is up.\n", kCheckSchedds, name.data());
        } else {
            down.insert(name);
            dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Schedd Machine %s is down.\n", kCheckSchedds, name.data());
            machine->rel_ref(kCheckSchedds);
        }
    }
    const int count = down.size();
    unlock(kCheckSchedds);
    return count;
}
