/*
 * Keeps counts that several threads can raise, read and sum, each access under the owning
 * counter's mutex.
 */
#include "fwork/TransActionCounter.h"

void TransActionCounter::incrData(countType which) {
    lock_.lock();
    ++data_[which];
    lock_.unlock();
}

long TransActionCounter::getData(countType which) {
    lock_.lock();
    long n = data_[which];
    lock_.unlock();
    return n;
}

void TransActionCounter::accumData(TransActionCounter& other) {
    // Going through a copy also lets a counter be added to itself: 5 becomes 10.
    long copy[COUNT_TYPES];
    other.lock_.lock();
    for (int i = 0; i < COUNT_TYPES; ++i) copy[i] = other.data_[i];
    other.lock_.unlock();
    lock_.lock();
    for (int i = 0; i < COUNT_TYPES; ++i) data_[i] += copy[i];
    lock_.unlock();
}
