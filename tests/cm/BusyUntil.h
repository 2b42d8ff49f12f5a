#ifndef CORV_TESTS_CM_BUSYUNTIL_H
#define CORV_TESTS_CM_BUSYUNTIL_H

#include <ctime>

#include "machines/cmMachine.h"
#include "machines/cmMachineStarterRooms.h"
#include "scheduling/ResourceUpdatingContainer.h"

// Tasks that hold a machine until `end` in an availability space: moving
// past the end gives them back to the space moved to, moving back before
// it books them again. Its tasks are written past the machine's bookings,
// which keep the index of machines with a starter free: the index is told
// to make itself afresh.
class BusyUntil : public ResourceUpdatingContainer {
public:
    BusyUntil(cmMachine* m, int tasks, time_t end) : m_(m), tasks_(tasks), end_(end) {}
    time_t getStartTime() override { return 0; }
    time_t getExpectedEndTime() override { return end_; }
    void increaseVirtualResources() override {}
    void decreaseVirtualResources() override {}
    void increaseVirtualResources(int from, int to) override {
        m_->tasks_running.decreaseVirtual(tasks_, from, to);
        machine_starter_rooms().forget();
    }
    void decreaseVirtualResources(int from, int to) override {
        m_->tasks_running.increaseVirtual(tasks_, from, to);
        machine_starter_rooms().forget();
    }
    const char* name() override { return m_->name.data(); }
    // A kind the space looks nothing up by.
    ResourceUpdatingContainer_t type() override { return LIST; }
    void dprintfMe() override {}

private:
    cmMachine* m_;
    int tasks_;
    time_t end_;
};

#endif
