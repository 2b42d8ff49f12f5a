/*
 * Frees the MutexInternal that the constructor allocated; each Mutex owns one.
 */
#include "util/Mutex.h"

Mutex::~Mutex() {
    delete internal_mtx;
    internal_mtx = nullptr;
}
