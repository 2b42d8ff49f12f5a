// The daemon's fair-share table: merging the usage table a schedd sends,
// reading a user's or group's used shares for SYSPRIO, and the decay of every
// record at reconfiguration. The save file is cmFairShareFile.cpp, the
// queries queries/cmFairShareQuery.cpp.
// Locks: the table, then a record, then the record's contributions.

#include "cmFairShare.h"
#include "util/Printer.h"

namespace {

const char* const kUpdateOneRecord = "cmFairShareHashtable::updateOneRecord";

}  // namespace

void cmFairShareHashtable::receiveNewData(const string& schedd, FairShareHashtable* table, const char* caller) {
    if (!table || table == this) return;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: receiveNewData into %s\n", caller, fshName().data());
    lock(caller);
    contributing_schedds.insert(schedd, static_cast<int>(cmFairShare::now()));
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Added %s to contributing_schedds. Number of Schedds = %d\n", caller,
             schedd.data(), static_cast<int>(contributing_schedds.size()));
    table->lockRead(caller);
    table->do_for_each([&](const string&, FairShareData* received) {
        updateOneRecord(schedd, received, "cmFairShareHashtable::receiveNewData");
    });
    table->unlock(caller);
    unlock(caller);
}

void cmFairShareHashtable::updateOneRecord(const string& schedd, FairShareData* received, const char* caller) {
    if (!received) return;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Update %s with %s from %s\n", caller, fshName().data(),
             received->getLabel().data(), schedd.data());
    auto* record = dynamic_cast<cmFairShareData*>(do_find(received->getKey()));
    if (record) {
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Update existing record %s in %s\n", caller, record->getLabel().data(),
                 fshName().data());
        record->updateExistingRecord(schedd, received, kUpdateOneRecord);
    } else {
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Add record for %s into %s for the first time\n", caller,
                 received->getLabel().data(), fshName().data());
        record = new cmFairShareData(schedd, received);
        record->calculate_used_shares();
        do_insert(record, kUpdateOneRecord);
    }
    record->printData(kUpdateOneRecord);
}

int cmFairShareHashtable::get_used_shares(const string& key, int& qz) {
    static const char* const fn = "int cmFairShareHashtable::get_used_shares(const String&, int&)";
    int used = 0;
    qz = 0;
    // The record's own lock guards its refresh, so readers share the table.
    lockRead(fn);
    if (auto* record = dynamic_cast<cmFairShareData*>(do_find(key))) {
        record->lockWrite(fn);
        used = record->get_used_shares();
        qz = record->get_used_qz_shares();
        record->unlock(fn);
    }
    unlock(fn);
    return used;
}

void cmFairShareHashtable::update_ALL(const char* caller) {
    const int64_t now = cmFairShare::now();
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Update all records in %s\n", caller, fshName().data());
    lock(caller);
    do_for_each([&](const string&, FairShareData* record) {
        record->lockWrite(caller);
        record->update(now);
        if (auto* own = dynamic_cast<cmFairShareData*>(record)) {
            own->printData(caller);
            own->updateContributions(caller, now);
        }
        record->unlock(caller);
    });
    unlock(caller);
}

int cmFairShareHashtable::contributingSchedd(const string& schedd) {
    static const char* const fn = "int cmFairShareHashtable::contributingSchedd(const String&)";
    lockRead(fn);
    int* when = contributing_schedds.find(schedd);
    const int result = when ? *when : 0;
    unlock(fn);
    return result;
}
