// The central manager's usage record of one user or group: the sum of the
// latest contribution of every schedd and the used shares it makes. A new
// contribution replaces the schedd's previous one unless it is older; the
// record and its contributions are decayed together.
// Locks: the record, then its contribution table, then a contribution.

#include <cstdint>

#include "cmFairShare.h"
#include "util/Printer.h"

namespace {

const char* const kUpdateExisting = "void cmFairShareData::updateExistingRecord(const String&, FairShareData*, const char*)";

string contributionTableName(const FairShareData& first) {
    string name("CM::HashtableFor");
    name += first.getKey();
    return name;
}

// "FAIRSHARE: caller: label: Cpu: .., Qzu: .., Time Stamp: ..(..)"
void logContribution(const char* caller, const FairShareData& r) {
    const int64_t stamp = r.getTimeStamp();
    // The number is the stamp cut to int for the log; the text beside it is made from the full
    // 64-bit stamp.
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: Cpu: %lf, Qzu: %lf, Time Stamp: %d(%s)\n", caller, r.getLabel().data(),
             r.getCpu(), r.getQzu(), static_cast<int>(stamp), cmFairShare::timeText(stamp).data());
}

}  // namespace

// `first` must not be null, since the initializers already read its key and label. Its usage
// becomes the whole sum, as it is the only contribution so far. Both used-share counts stay 0
// until they are first calculated.
cmFairShareData::cmFairShareData(const string& schedd, FairShareData* first)
    : FairShareData(first->getKey(), first->getLabel()),
      scheddContributions(std::make_unique<FairShareHashtable>(contributionTableName(*first).data())) {
    copyUsage(*first);
    string label("Insert object ");
    label += first->getLabel();
    label += " from ";
    label += schedd;
    label += " into ";
    label += scheddContributions->fshName();
    label += " of object ";
    label += getLabel();
    // No lock is taken here: the table was created a moment ago and belongs to a record still
    // under construction.
    scheddContributions->do_insert(schedd, first, label.data());
}

cmFairShareData::~cmFairShareData() {
    // Dropped by hand so that the log line follows the deletion; the member itself would go only
    // after this body.
    scheddContributions.reset();
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: scheddContributions deleted.\n", getLabel().data());
}

int cmFairShareData::calculate_used_shares() {
    // A divisor of 0 or below leaves the previous count standing. With 1000 seconds per share, a
    // usage of 2500 gives 2 shares.
    if (cmFairShare::cpu_per_share > 0) used_shares = cmFairShare::sharesOf(getCpu(), cmFairShare::cpu_per_share);
    if (cmFairShare::cnode_seconds_per_share > 0)
        used_qz_shares = cmFairShare::sharesOf(getQzu(), cmFairShare::cnode_seconds_per_share);
    return used_shares;
}

int cmFairShareData::update_shares(int64_t when) {
    update(when ? when : cmFairShare::now());
    return calculate_used_shares();
}

int cmFairShareData::get_used_shares() {
    // Until the clock passes the stamp, the stored count is answered, even if the divisor has
    // changed since it was computed.
    if (cmFairShare::now() > getTimeStamp()) update_shares(0);
    return used_shares;
}

int cmFairShareData::get_used_qz_shares() {
    if (cmFairShare::now() > getTimeStamp()) update_shares(0);
    return used_qz_shares;
}

// Logs the counts as stored, without refreshing them first.
void cmFairShareData::printData(const char* caller) {
    const int64_t stamp = getTimeStamp();
    const string when = cmFairShare::timeText(stamp);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: Cpu: %lf, Time Stamp: %d(%s), used_shares: %d\n", caller,
             getLabel().data(), getCpu(), static_cast<int>(stamp), when.data(), used_shares);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: %s: Qzu: %lf, Time Stamp: %d(%s), used_qz_shares: %d\n", caller,
             getLabel().data(), getQzu(), static_cast<int>(stamp), when.data(), used_qz_shares);
}

void cmFairShareData::updateContributions(const char* caller, int64_t now) {
    scheddContributions->update_all(caller, now);
}

void cmFairShareData::updateExistingRecord(const string& schedd, FairShareData* received, const char* caller) {
    if (!received) return;
    lockWrite(kUpdateExisting);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Update existing %s with %s from schedd %s\n", caller, getLabel().data(),
             received->getLabel().data(), schedd.data());
    printData("Existing Record");
    scheddContributions->lock(kUpdateExisting);
    if (FairShareData* previous = scheddContributions->do_find(schedd)) {
        string removing("Remove Old Contribution From ");
        removing += schedd;
        logContribution(removing.data(), *previous);
        // Only a strictly older stamp is refused, so a table resent with the same stamp still
        // replaces the previous one. This exit must release both locks itself.
        if (received->getTimeStamp() < previous->getTimeStamp()) {
            logContribution("Newly Received Data is Outdated", *received);
            scheddContributions->unlock(kUpdateExisting);
            unlock(kUpdateExisting);
            return;
        }
        // Taking the old contribution out first keeps the schedd from counting twice. With equal
        // stamps, a sum of 500 holding 120 from this schedd becomes 380, then 530 once 150 is
        // added.
        minus(*previous);
    }
    string adding("Add New Contribution From ");
    adding += schedd;
    logContribution(adding.data(), *received);
    // plus before the insert: the insert may release the previous record,
    // and `received` may be that very record.
    plus(*received);
    scheddContributions->do_insert(schedd, received, kUpdateExisting);
    scheddContributions->unlock(kUpdateExisting);
    // Called outright, as the getters would keep the old counts while the clock has not passed the
    // stamp. The record lock is still held, so the usage and its counts change together.
    update_shares(0);
    unlock(kUpdateExisting);
}
