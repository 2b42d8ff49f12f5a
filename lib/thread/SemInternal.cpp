#include "thread/SemInternal.h"

#include <algorithm>

namespace {

// Locks the mutex for the lifetime of the guard.
class Hold {
public:
    explicit Hold(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
    ~Hold() { pthread_mutex_unlock(m_); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    pthread_mutex_t* m_;
};

}  // namespace

SemInternal::SemInternal(int initial, int readers, bool tally)
    : value(readers > 0 ? 0 : initial),
      reader_count(readers > 0 ? readers : 0),
      max_value_(std::max(initial, 1)),
      tally_(tally) {
    pthread_mutex_init(&mtx_, nullptr);
    pthread_cond_init(&writers_cv_, nullptr);
    pthread_cond_init(&readers_cv_, nullptr);
}

SemInternal::~SemInternal() {
    pthread_cond_destroy(&readers_cv_);
    pthread_cond_destroy(&writers_cv_);
    pthread_mutex_destroy(&mtx_);
}

bool SemInternal::sharedOpen() const {
    if (waiting_writers_ > 0 || promoting_ > 0) return false;
    return reader_count > 0 || value > 0;
}

void SemInternal::waitShared(bool promotable) {
    ++waiting_readers_;
    while (!sharedOpen() || (promotable && promotable_held_)) pthread_cond_wait(&readers_cv_, &mtx_);
    --waiting_readers_;
}

void SemInternal::takeShared() {
    if (reader_count == 0) --value;
    ++reader_count;
}

// Called under the mutex after every change that may let a waiter in. While
// a writer or a promotion waits, no shared request can proceed, so only the
// writers are woken; waking must happen before the mutex is released, since
// the semaphore may be destroyed as soon as a waiter gets through.
void SemInternal::wake() {
    if (waiting_writers_ > 0 || promoting_ > 0)
        pthread_cond_broadcast(&writers_cv_);
    else
        pthread_cond_broadcast(&readers_cv_);
}

void SemInternal::p(const void*) {
    Hold h(&mtx_);
    ++waiting_writers_;
    while (!(value > 0 && reader_count == 0)) pthread_cond_wait(&writers_cv_, &mtx_);
    --waiting_writers_;
    --value;
}

bool SemInternal::try_p(const void*) {
    Hold h(&mtx_);
    if (waiting_writers_ > 0 || !(value > 0 && reader_count == 0)) return false;
    --value;
    return true;
}

void SemInternal::pr(const void*) {
    Hold h(&mtx_);
    waitShared(false);
    takeShared();
}

void SemInternal::pr_nested(const void* who) {
    Hold h(&mtx_);
    if (reader_count == 0) waitShared(false);
    takeShared();
}

void SemInternal::pr_promote(const void* who) {
    Hold h(&mtx_);
    waitShared(true);
    takeShared();
    promotable_held_ = true;
    promotable_owner_ = who;
}

int SemInternal::v(const void* who) {
    Hold h(&mtx_);
    if (reader_count > 0) {
        if (promotable_held_ && promotable_owner_ == who) promotable_held_ = false;
        if (--reader_count == 0) {
            ++value;
            promotable_held_ = false;
        }
    } else if (tally_ || value < max_value_) {
        ++value;   // frees an exclusive hold, or counts a signal
    } else {
        return -1;   // releasing a free lock would let two holders in
    }
    wake();
    return 0;
}

int SemInternal::promote(const void* who) {
    Hold h(&mtx_);
    if (!promotable_held_ || reader_count == 0) return -1;
    ++promoting_;
    while (reader_count > 1) pthread_cond_wait(&writers_cv_, &mtx_);
    --promoting_;
    reader_count = 0;   // the shared unit becomes the exclusive one: value stays
    promotable_held_ = false;
    wake();
    return 0;
}

int SemInternal::demote(const void* who) {
    Hold h(&mtx_);
    if (!exclusive()) return -1;
    reader_count = 1;
    promotable_held_ = true;
    promotable_owner_ = who;
    wake();
    return 0;
}

string SemInternal::state() const {
    string s;
    int v = value;
    if (reader_count > 0)
        s.sprintf("Shared Lock (value = %d)", v);
    else if (v <= 0)
        s.sprintf("Locked Exclusive (value = %d)", v);
    else
        s.sprintf("Unlocked (value = %d)", v);
    return s;
}

int SemInternal::waitingWriters() const {
    Hold h(&mtx_);
    return waiting_writers_ + promoting_;
}

int SemInternal::waitingReaders() const {
    Hold h(&mtx_);
    return waiting_readers_;
}
