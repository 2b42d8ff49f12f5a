// The machine paths' orders as arrays: per thread, a few copies of the
// paths walked last, each under the change stamp of the path it copied.
// A stamp is never shown by two trees nor by two states of one tree, so a
// copy whose stamp the path still shows holds exactly the path's machines
// in its order (the path holds a reference on each, so they are alive).
// The walks of node selection alternate between the whole cluster's path
// and, for reservations and topology groups, a few others: four slots.
#include "PathOrder.h"

#include <array>
#include <cstdint>

#include "machines/cmMachine.h"

namespace scheduling {

namespace {

struct CopiedOrder {
    uint64_t stamp = 0;  // no tree shows 0: a tree takes its first at its making
    MachineOrder machines;
};

struct ThreadOrders {
    std::array<CopiedOrder, 4> slots;
    size_t next_replaced = 0;
};

ThreadOrders& thread_orders() {
    thread_local ThreadOrders orders;
    return orders;
}

MachineOrder copy_of(SchedulingServices::MachinePath& path) {
    auto machines = std::make_shared<std::vector<cmMachine*>>();
    machines->reserve(static_cast<size_t>(path.count()));
    path.appendInOrder(*machines);
    return machines;
}

}  // namespace

MachineOrder path_order(SchedulingServices::MachinePath& path) {
    ThreadOrders& orders = thread_orders();
    const uint64_t stamp = path.stamp();
    for (const CopiedOrder& slot : orders.slots)
        if (slot.stamp == stamp) return slot.machines;
    CopiedOrder& slot = orders.slots[orders.next_replaced];
    orders.next_replaced = (orders.next_replaced + 1) % orders.slots.size();
    slot.stamp = stamp;
    slot.machines = copy_of(path);
    return slot.machines;
}

}  // namespace scheduling
