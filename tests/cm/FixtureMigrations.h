#ifndef CORV_TESTS_CM_FIXTUREMIGRATIONS_H
#define CORV_TESTS_CM_FIXTUREMIGRATIONS_H

#include <gtest/gtest.h>

#include <vector>

#include "config/CpuUsage.h"
#include "machines/cmMachine.h"
#include "scheduling/Hard.h"
#include "scheduling/SchedStructs.h"
#include "steps/cmStep.h"

// The migration of `step` from machine `from` to machine `to`, placed as
// the dispatching cycle's migration phase places it: the migration nodes
// built from the order's host lists, then the placement its search found
// (one task, CPU 1 of the machine) assigned and booked. Takes the step's
// lock; give the migration back with cmStep::freeMigrationResource.
inline void migrate_as_the_phase_does(Hard& hard, cmStep* step, cmMachine* from, cmMachine* to) {
    step->lock();
    Vector<string> leaving(0, 5), targets(0, 5);
    leaving.insert(from->name);
    targets.insert(to->name);
    EXPECT_EQ(step->createMigrationNodes(leaving, targets), 0);
    auto* acc = new Accumulator(1);
    acc->get_ref("test");
    auto* ma = new Machine_Allocation;
    ma->get_ref("test");
    ma->cm_machine = to;
    auto* cpu = new CpuUsage;
    cpu->get_ref();
    cpu->cpuBArray += 1;
    const std::vector<CpuUsage*> cpus{cpu};
    const int one = 1, level = 0;
    ma->addUsages(cpus.begin(), cpus.end(), one, level);
    cpu->rel_ref();
    acc->run_list[0].insert_last(ma);
    hard.assign_migration_step(step, acc);
    acc->rel_ref("test");
    step->unlock();
}

#endif
