/*
 * Wraps one pthread mutex with default attributes and passes pthread's error numbers back to
 * callers.
 */
#include "util/MutexInternal.h"

MutexInternal::MutexInternal() { pthread_mutex_init(&mtx_, nullptr); }

MutexInternal::~MutexInternal() { pthread_mutex_destroy(&mtx_); }

int MutexInternal::lock() { return pthread_mutex_lock(&mtx_); }

int MutexInternal::unlock() { return pthread_mutex_unlock(&mtx_); }
