#ifndef CORV_TESTS_CM_JOBSFIXTURE_H
#define CORV_TESTS_CM_JOBSFIXTURE_H

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "RecordsFixture.h"
#include "steps/cmJob.h"
#include "steps/cmStep.h"
#include "job/Node.h"
#include "job/Task.h"

// Jobs of ann (group grp, class batch) from the schedd "node1", entered in
// the daemon's job tree as a schedd's new job would be.
class JobsFixture : public RecordsFixture {
protected:
    void TearDown() override {
        for (cmJob* job : jobs) {
            // The steps hold their job and the job holds its steps: the test
            // breaks the circle before letting the job go, under the list's
            // lock, since the daemon's inactive queue may be letting a job
            // of the test go meanwhile.
            job->stepListLockWrite();
            job->stepList().list.traverse([this](JobStep* member) {
                auto* step = static_cast<cmStep*>(member);
                if (step->class_rec) step->class_rec->waittree.do_dequeue(step);
                if (step->cm_job) step->cm_job->rel_ref(nullptr);
                step->cm_job = nullptr;
            });
            job->stepListUnlock();
            string key = job->id();
            daemon->jobpath.dequeue(&key);
            daemon->inactivequeue.dequeue(job);
            job->rel_ref("test");
        }
        jobs.clear();
        RecordsFixture::TearDown();
    }

    // A job of `count` steps, each with one node of `instances` machines
    // and one task of `tasks` instances; in the job tree when `in_tree`.
    cmJob* newJob(int number, int count, bool in_tree = true, int instances = 1, int tasks = 1) {
        auto* job = new cmJob;
        job->get_ref("test");
        string id;
        id.sprintf("node1.%d", number);
        job->id(id);
        job->name(id);
        job->number(number);
        job->queued(1700000000 + number);
        job->scheddHost("node1");
        job->credential().uname("ann");
        for (int i = 0; i < count; i++) {
            auto* step = new cmStep;
            step->stepVars().group = "grp";
            step->stepVars().jobClass = "batch";
            auto* node = new Node;
            node->instances(1, instances);
            auto* task = new Task;
            task->numTasks(tasks);
            node->addTask(task);
            step->addNode(node);
            job->addStep(step);
        }
        if (in_tree) {
            string key = job->id();
            daemon->jobpath.enqueue(job, &key);
        }
        jobs.push_back(job);
        return job;
    }

    static cmStep* stepOf(cmJob* job, int index) {
        UiLink<JobStep>* link = nullptr;
        JobStep* step = job->getFirstJobStep(link);
        for (int i = 0; i < index && step; i++) step = job->getNextJobStep(link);
        return static_cast<cmStep*>(step);
    }

    bool inJobTree(cmJob* job) {
        string key = job->id();
        cmJob* found = daemon->jobpath.find_r(&key);
        if (found) found->rel_ref(nullptr);
        return found == job;
    }

    // Waits up to 30 s for `condition`.
    static bool eventually(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    }

    std::vector<cmJob*> jobs;
};

#endif
