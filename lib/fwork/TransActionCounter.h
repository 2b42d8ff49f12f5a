#ifndef CV_FWORK_TRANSACTIONCOUNTER_H
#define CV_FWORK_TRANSACTIONCOUNTER_H

#include "util/Mutex.h"

// The connection and transaction counts of one machine, under their own lock.
class TransActionCounter {
public:
    enum countType {
        TOTAL_CONNECTIONS = 0,
        FAILED_CONNECTIONS = 1,
        TOTAL_IN_TRANSACTIONS = 2,
        FAILED_IN_TRANSACTIONS = 3,
        TOTAL_OUT_TRANSACTIONS = 4,
        FAILED_OUT_TRANSACTIONS = 5,
    };
    static constexpr int COUNT_TYPES = FAILED_OUT_TRANSACTIONS + 1;

    TransActionCounter() = default;
    TransActionCounter(const TransActionCounter&) = delete;
    TransActionCounter& operator=(const TransActionCounter&) = delete;

    void incrData(countType which);
    long getData(countType which);
    // Adds every count of `other` into this counter. The two locks are never
    // held together, so two counters may be added into each other at once.
    void accumData(TransActionCounter& other);

private:
    Mutex lock_;
    long data_[COUNT_TYPES] = {};
};

#endif
