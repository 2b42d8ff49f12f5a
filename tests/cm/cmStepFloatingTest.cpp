#include <gtest/gtest.h>

#include "JobsFixture.h"

namespace {

class cmStepFloatingTest : public JobsFixture {
protected:
    // A step of `mode` with one node of up to `machines` machines holding a
    // master task and a worker task of `workers` instances asking for
    // `amount` of `resource` (floating).
    cmStep* stepWith(Step::parallel_mode mode, int machines, int workers, const char* resource, unsigned long amount) {
        cmStep* step = newStep("h.1.0");
        step->mode(mode);
        auto* node = new Node;
        node->instances(1, machines);
        auto* master = new Task;
        master->parallelType(Task::PARALLEL_TYPE_MASTER);
        master->numTasks(1);
        node->addTask(master);
        auto* worker = new Task;
        worker->numTasks(workers);
        worker->addResourceReq(resource, amount)->setFloatingResource(true);
        node->addTask(worker);
        step->addNode(node);
        return step;
    }
};

TEST_F(cmStepFloatingTest, AParallelStepNeedsItsWorkersAmountTimesItsInstances) {
    startWith("SCHEDULE_BY_RESOURCES = licence\n");
    cmStep* step = stepWith(Step::PARALLEL, 2, 4, "licence", 2);
    EXPECT_TRUE(step->check_step_has_FR());
    EXPECT_EQ(step->maxTaskInstanceCount(), 8);
    EXPECT_EQ(step->getIdleStepFR("licence"), 16u);
    EXPECT_EQ(step->getIdleStepFR("LICENCE"), 16u);
    // Running: each task entry of the nodes adds its amount once.
    EXPECT_EQ(step->getStepFR("licence"), 2u);
    EXPECT_EQ(step->getStepFR("other"), 0u);
    EXPECT_EQ(step->getCurrentReservationWithFR(), nullptr);
}

TEST_F(cmStepFloatingTest, OnlyResourcesTheClusterSchedulesByCountAsAskedFor) {
    startWith("SCHEDULE_BY_RESOURCES = other\n");
    cmStep* step = stepWith(Step::PARALLEL, 1, 1, "licence", 2);
    EXPECT_FALSE(step->check_step_has_FR());
    EXPECT_EQ(step->getStepFR("licence"), 2u);
    EXPECT_EQ(step->getIdleStepFR("licence"), 2u);
}

TEST_F(cmStepFloatingTest, AStepLevelRequirementComesBeforeTheTasks) {
    startWith("SCHEDULE_BY_RESOURCES = licence\n");
    cmStep* step = stepWith(Step::SERIAL, 1, 1, "x", 1);
    step->mutableStepResources().add("licence", 3)->setFloatingResource(true);
    EXPECT_TRUE(step->check_step_has_FR());
    EXPECT_EQ(step->getStepFR("licence"), 3u);
    EXPECT_EQ(step->getIdleStepFR("licence"), 3u);
}

// A serial step's representative task is its master task and its
// multiplier is its initiator count.
TEST_F(cmStepFloatingTest, ASerialStepMultipliesByItsInitiatorCount) {
    startWith("SCHEDULE_BY_RESOURCES = licence\n");
    cmStep* step = newStep("h.1.0");
    auto* node = new Node;
    node->instances(1, 3);
    auto* task = new Task;
    task->parallelType(Task::PARALLEL_TYPE_MASTER);
    task->numTasks(2);
    task->addResourceReq("licence", 5)->setFloatingResource(true);
    node->addTask(task);
    step->addNode(node);
    EXPECT_EQ(step->initiatorCount(), 6);
    EXPECT_EQ(step->getIdleStepFR("licence"), 30u);
    EXPECT_TRUE(step->check_step_has_FR());
}

}  // namespace
