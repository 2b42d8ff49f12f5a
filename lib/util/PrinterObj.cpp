/*
 * Implements reference-counted output objects that write messages to a stdio stream. A count
 * starts at 0, so an object is deleted only by a rel_ref that matches an earlier get_ref.
 */
#include "util/PrinterObj.h"

#include <fcntl.h>
#include <unistd.h>

int PrinterObj::get_ref() {
    ref_lock.lock();
    const int count = ++ref_count;
    ref_lock.unlock();
    return count;
}

int PrinterObj::rel_ref() {
    ref_lock.lock();
    const int count = --ref_count;
    ref_lock.unlock();
    // Deleted after the unlock, since ref_lock is a member of the object.
    if (count == 0) delete this;
    return count;
}

PrinterToFile::PrinterToFile(FILE* stream, const char* name, int locked)
    : name_(name ? name : ""), stream_(stream), print_lock_(locked ? new Mutex : nullptr) {}

PrinterToFile::~PrinterToFile() {
    closeOwnStream();
    delete print_lock_;
}

// Outside the destructor, call it with the print lock held, if there is one, so that no writer is
// using the stream.
void PrinterToFile::closeOwnStream() {
    if (owns_stream_ && stream_) fclose(stream_);
    owns_stream_ = false;
}

int PrinterToFile::open(const char* path) {
    if (!path) return -1;
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    FILE* opened = fdopen(fd, "a");
    if (!opened) {
        close(fd);
        return -1;
    }
    // The lock is taken only once the new stream is ready, so a failed open leaves the old one in
    // place.
    if (print_lock_) print_lock_->lock();
    closeOwnStream();
    stream_ = opened;
    owns_stream_ = true;
    if (print_lock_) print_lock_->unlock();
    return 0;
}

void PrinterToFile::disablePrint() {
    if (print_lock_) print_lock_->lock();
    disabled_ = true;
    if (print_lock_) print_lock_->unlock();
}

int PrinterToFile::dprintfx(string* text) {
    if (!text) return 0;
    int written = 0;
    if (print_lock_) print_lock_->lock();
    if (stream_ && !disabled_) {
        written = fprintf(stream_, "%s", text->data());
        fflush(stream_);
    }
    if (print_lock_) print_lock_->unlock();
    // Freed even when nothing was written, because the caller has given the string up.
    delete text;
    return written < 0 ? 0 : written;
}
