/*
 * Keeps a reservation's settings, its alternatives and its counted links to blocks and to its
 * first occurrence. Setters such as setReservationDuration hold the write lock through a scoped
 * WriteLock; the getters here take no lock, which lets setDefaultBindingMethod call one while it
 * holds the lock. A stored QzBlock or Reservation pointer owns one reference, taken when it is set
 * and given back when it is replaced or in the destructor. The alternatives lie in parallel
 * vectors, where one index selects the start time, nodes and block.
 */
#include "reservation/Reservation.h"

#include "thread/LockTrace.h"
#include "thread/RefCount.h"
#include "util/Printer.h"

Reservation::Reservation(const string& id)
    : reservation_id(id),
      reservation_lock(1, 0, Semaphore::SEM_DEFAULT),
      alternate_start_times(0, 5),
      alternate_nodes(0, 5),
      alternate_blocks(0, 5),
      flexible_host_list(0, 5) {}

Reservation::~Reservation() {
    if (qz_block) qz_block->rel_ref(__PRETTY_FUNCTION__);
    // An alternative given by nodes has a null block, hence the test.
    for (int i = 0; i < alternate_blocks.size(); i++)
        if (alternate_blocks[i]) alternate_blocks[i]->rel_ref(__PRETTY_FUNCTION__);
    if (first_occurrence) first_occurrence->rel_ref(__PRETTY_FUNCTION__);
}

int Reservation::get_ref(const char* label) {
    return named_get_ref(this, refs, RES_REFS, reservation_id.data(), label);
}

int Reservation::rel_ref(const char* label) {
    return named_rel_ref(this, refs, RES_REFS, reservation_id.data(), label);
}

// Holds the lock for the enclosing scope, early returns included. The function and line are kept
// so that the unlock names the same place as the lock. The reservation must outlive the guard,
// which reads its lock and name again at the end.
Reservation::WriteLock::WriteLock(Reservation* r, const char* fn, int ln) : res(r), function(fn), line(ln) {
    lockReservationWrite(&res->reservation_lock, res->reservation_id.data(), function, line);
}

Reservation::WriteLock::~WriteLock() {
    unlockReservation(&res->reservation_lock, res->reservation_id.data(), function, line);
}

time_t Reservation::getReservationEndTime() const {
    // A flexible reservation that still waits ends at its expiration, where -1 means none is set.
    // With start 1000, duration 600 and expiration 5000 the answer is 5000 while it waits and 1600
    // in any other state.
    if (type == FLEXIBLE && state == RESERVATION_WAITING && expiration != -1) return expiration;
    return start_time + duration;
}

int Reservation::getDefaultBindingMethod() const {
    // Soft is also the answer when neither bit is set.
    return (mode & RESERVATION_BIND_FIRM) ? RESERVATION_BIND_FIRM : RESERVATION_BIND_SOFT;
}

Reservation* Reservation::getCurrentOccurrence() {
    // A plain reservation, or one that is itself an occurrence, answers itself. Otherwise the
    // answer is first_occurrence, which may be null; no reference is taken for the caller.
    if (!isRecurringReservation() || occurrence) return this;
    return first_occurrence;
}

// Answers -1 when there is no alternative i.
time_t Reservation::getAlternateStartTime(int i) const { return isAlternate(i) ? alternate_start_times[i] : -1; }

const Vector<string>& Reservation::getAlternateNodes(int i) const {
    // A lasting empty vector, so that a reference can be returned when there is no alternative i.
    static const Vector<string> none;
    return isAlternate(i) ? alternate_nodes[i] : none;
}

// Null means either no such alternative or one that was given by nodes. The caller gets no
// reference of its own.
QzBlock* Reservation::getAlternateQzBlock(int i) const { return isAlternate(i) ? alternate_blocks[i] : nullptr; }

void Reservation::setFirstOccurrence(Reservation* r) {
    // Referenced before the old one is released, so setting the same occurrence again cannot drop
    // its last reference. Null just clears the link.
    if (r) r->get_ref(__PRETTY_FUNCTION__);
    Reservation* old = first_occurrence;
    first_occurrence = r;
    if (old) old->rel_ref(__PRETTY_FUNCTION__);
}

// Takes no lock itself: the mode setters call it with the write lock held.
void Reservation::setModeBit(int bit, int on) {
    if (on)
        mode |= bit;
    else
        mode &= ~bit;
}

void Reservation::incrementReservationUpdateCount() {
    // The lock makes reading and adding one step: two callers starting from 4 leave 6, not 5.
    WriteLock held(this, __PRETTY_FUNCTION__, __LINE__);
    update_count++;
}

// The new block is referenced before the old one is released: setting the
// block already held must not let its count touch 0 on the way.
void Reservation::setReservationQzBlock(QzBlock* block) {
    WriteLock held(this, __PRETTY_FUNCTION__, __LINE__);
    if (block) block->get_ref(__PRETTY_FUNCTION__);
    QzBlock* old = qz_block;
    qz_block = block;
    if (old) old->rel_ref(__PRETTY_FUNCTION__);
}

void Reservation::setModeShared(int on) {
    WriteLock held(this, __PRETTY_FUNCTION__, __LINE__);
    setModeBit(RESERVATION_SHARED, on);
}

void Reservation::setModeRemoveOnIdle(int on) {
    WriteLock held(this, __PRETTY_FUNCTION__, __LINE__);
    setModeBit(RESERVATION_REMOVE_ON_IDLE, on);
}

void Reservation::setDefaultBindingMethod(int method) {
    WriteLock held(this, __PRETTY_FUNCTION__, __LINE__);
    // Any other value is ignored and the mode stays as it was.
    if (method != RESERVATION_BIND_FIRM && method != RESERVATION_BIND_SOFT) return;
    const int current = getDefaultBindingMethod();
    if (current == method) return;
    // Clears the method in force and sets the new one, leaving the other mode bits alone. When
    // neither bit was set, the current method counts as soft: asking for soft has returned above,
    // and asking for firm adds just the firm bit.
    mode = (mode & ~current) | method;
}

void Reservation::setReservationDuration(int seconds) {
    WriteLock held(this, __PRETTY_FUNCTION__, __LINE__);
    // No end time is stored, so this also moves the end that getReservationEndTime computes from
    // the start.
    duration = seconds;
}

void Reservation::setReservationExpiration(time_t when) {
    WriteLock held(this, __PRETTY_FUNCTION__, __LINE__);
    expiration = when;
}

void Reservation::setNotificationProgram(const string& program) {
    WriteLock held(this, __PRETTY_FUNCTION__, __LINE__);
    notification_program = program;
}

void Reservation::setNotificationProgramArgs(const string& args) {
    WriteLock held(this, __PRETTY_FUNCTION__, __LINE__);
    notification_program_args = args;
}

void Reservation::setContainerJobStepId(const string& step_id) {
    WriteLock held(this, __PRETTY_FUNCTION__, __LINE__);
    container_job_step_id = step_id;
}

void Reservation::reservationLastModifiedBy(const string& user) {
    WriteLock held(this, __PRETTY_FUNCTION__, __LINE__);
    last_modified_by = user;
}

void Reservation::setReservationModificationTime(time_t when) {
    WriteLock held(this, __PRETTY_FUNCTION__, __LINE__);
    modification_time = when;
}

void Reservation::setActualReservationStartTime(time_t when) {
    WriteLock held(this, __PRETTY_FUNCTION__, __LINE__);
    // Kept apart from start_time, from which getReservationEndTime goes on computing.
    actual_start_time = when;
}

void Reservation::setActualReservationEndTime(time_t when) {
    WriteLock held(this, __PRETTY_FUNCTION__, __LINE__);
    actual_end_time = when;
}

void Reservation::setResStateFlag(Reservation_State_t flag) {
    WriteLock held(this, __PRETTY_FUNCTION__, __LINE__);
    // A separate field from state, which setReservationStatus sets and getReservationEndTime
    // reads.
    res_state_flag = flag;
}

void Reservation::setReservationStatus(Reservation_State_t status) {
    WriteLock held(this, __PRETTY_FUNCTION__, __LINE__);
    state = status;
}

void Reservation::setAltResourcesOccurrenceFlag(bool on) {
    WriteLock held(this, __PRETTY_FUNCTION__, __LINE__);
    alt_resources_occurrence = on;
}

void Reservation::setReservationFlexibleUserSelectionMethod(int method) {
    WriteLock held(this, __PRETTY_FUNCTION__, __LINE__);
    flexible_selection_method = method;
}

void Reservation::setReservationFlexibleUserNumNodes(int nodes) {
    WriteLock held(this, __PRETTY_FUNCTION__, __LINE__);
    flexible_num_nodes = nodes;
}

void Reservation::setReservationFlexibleUserHostList(const Vector<string>& hosts) {
    WriteLock held(this, __PRETTY_FUNCTION__, __LINE__);
    flexible_host_list = hosts;
}

void Reservation::setReservationFlexibleUserJCF(const string& file) {
    WriteLock held(this, __PRETTY_FUNCTION__, __LINE__);
    flexible_jcf = file;
}

void Reservation::setReservationFlexibleUserHostFile(const string& file) {
    WriteLock held(this, __PRETTY_FUNCTION__, __LINE__);
    flexible_host_file = file;
}

void Reservation::setReservationFlexibleUserFloatingResList(const string& list) {
    WriteLock held(this, __PRETTY_FUNCTION__, __LINE__);
    flexible_floating_res_list = list;
}

void Reservation::addAlternate(time_t start, const Vector<string>& nodes) {
    WriteLock held(this, __PRETTY_FUNCTION__, __LINE__);
    // The index is read once, before the first store, because that store lengthens the vector it
    // is taken from. With two alternatives present, i is 2 for all three vectors.
    const int i = alternate_start_times.size();
    alternate_start_times[i] = start;
    alternate_nodes[i] = nodes;
    alternate_blocks[i] = nullptr;
}

void Reservation::addAlternate(time_t start, QzBlock* block) {
    WriteLock held(this, __PRETTY_FUNCTION__, __LINE__);
    const int i = alternate_start_times.size();
    // This reference belongs to the slot and is given back by the destructor.
    if (block) block->get_ref(__PRETTY_FUNCTION__);
    alternate_start_times[i] = start;
    // Every alternative has its slot in each of the parallel vectors.
    alternate_nodes[i].clear();
    alternate_blocks[i] = block;
}

void Reservation::addResource(const string& name, unsigned long amount) {
    WriteLock held(this, __PRETTY_FUNCTION__, __LINE__);
    resources.addResource(name, amount);
    dprintfx(D_RESERVATION, "%s: Add resource %s value %i \n", __PRETTY_FUNCTION__, name.data(),
             static_cast<int>(amount));
}

void Reservation::addResourceReq(const string& name, unsigned long amount) {
    WriteLock held(this, __PRETTY_FUNCTION__, __LINE__);
    // The new requirement is marked as floating under the same lock that covers its adding.
    resource_requirements.add(name, amount)->setFloatingResource(true);
}
