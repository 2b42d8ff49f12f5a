#ifndef CORV_BENCH_BENCHDAEMON_H
#define CORV_BENCH_BENCHDAEMON_H

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/CvConfig.h"
#include "config/Machine.h"
#include "config/MachineQueue.h"
#include "job/Node.h"
#include "job/Task.h"
#include "cm/StepTrees.h"
#include "daemon/cm.h"
#include "machines/cmMachine.h"
#include "records/AuxClassRec.h"
#include "records/ClassRec.h"
#include "records/GroupRec.h"
#include "records/UserRec.h"
#include "thread/Clock.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

// A central manager made in this process for a benchmark: its log quiet, a
// configuration of its own in a temporary directory naming the scheduler
// kind, its parameters read. The benchmark's cluster deletes `daemon` once
// it took out what it put in; the rest is undone here, after that.
struct BenchDaemon {
    explicit BenchDaemon(const char* scheduler_type, const std::string& more_config = "") {
        quiet.setFlags(0);
        quiet.openLog("/dev/null", 0, false);
        old = Printer::setDefPrinter(&quiet);
        char pattern[] = "/tmp/cmbenchXXXXXX";
        dir = mkdtemp(pattern);
        const std::string path = dir + "/Corv_config";
        std::ofstream(path) << "LOG_DIRECTORY = " << dir << "\nCOMM_DIRECTORY = " << dir
                            << "\nSCHEDULER_TYPE = " << scheduler_type << "\n"
                            << more_config;
        setenv("CORV_CONFIG", path.c_str(), 1);
        CvConfig::clear_configuration();
        daemon = new cm;
        daemon->init_params();
        quiet.setFlags(0);
    }
    ~BenchDaemon() {
        CvConfig::clear_configuration();
        Machine::clear_machine_table();
        unsetenv("CORV_CONFIG");
        std::system(("rm -rf " + dir).c_str());
        Printer::setDefPrinter(old);
    }
    BenchDaemon(const BenchDaemon&) = delete;
    BenchDaemon& operator=(const BenchDaemon&) = delete;

    // `m` as its startd reported it available, with `run_policy` and
    // priority `prio`, on the daemon's server path.
    void makeAvailable(cmMachine* m, const string& run_policy, float prio) {
        lockMachineWrite(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
        m->set_run_policy(run_policy);
        m->set_initiators();
        m->setFlag(cmMachine::JOBS_UNVERIFIED, false);
        m->setFlag(cmMachine::STARTD_REPORTED, true);
        m->setFlag(cmMachine::STARTD_AVAILABLE, true);
        m->machprio = m->new_machprio = prio;
        unlockMachine(m->machine_lock(), m->name.data(), __PRETTY_FUNCTION__, __LINE__);
        LOCK_TRACE(lockNamedWrite, &daemon->serverpath.lock, "serverpath");
        daemon->enqueue_serverpath(m);
        LOCK_TRACE(unlockNamed, &daemon->serverpath.lock, "serverpath");
    }

    // Machines "node00000".. of `count`, each made available with
    // `run_policy` at its own priority, added to `machines`.
    void addAvailableMachines(int count, const string& run_policy, std::vector<cmMachine*>& machines) {
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "node%05d", i);
            auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name));
            makeAvailable(m, run_policy, m->machprio);
            machines.push_back(m);
        }
    }

    // The schedd's machine, up, with its queue shut down: start orders are
    // refused at once, so started steps stay placed and the next cycle sees
    // them as pending.
    static cmMachine* shutSchedd() {
        auto* schedd = dynamic_cast<cmMachine*>(Machine::get_machine("schedd"));
        schedd->setFlag(cmMachine::SCHEDD_UP, true);
        machine_queue(schedd, MachineQueue::SCHEDD_QUEUE)->shutdown();
        return schedd;
    }

    // An idle step "schedd.N.0" of `nodes` whole machines and a wall-clock
    // limit of `limit_minutes`, of `cls`, filed as the daemon files an
    // arrival; N (1 up) is its place in the priority order. Added to `steps`.
    cmStep* addWholeMachineStep(std::vector<cmStep*>& steps, int nodes, long limit_minutes, UserRec* user,
                                GroupRec* group, ClassRec* cls, cmMachine* schedd) {
        const int number = static_cast<int>(steps.size()) + 1;
        auto* step = new cmStep;
        step->get_ref(nullptr);
        step->id(("schedd." + std::to_string(number) + ".0").c_str());
        step->state(Step::STATE_IDLE);
        step->user_rec = user;
        step->group_rec = group;
        step->class_rec = cls;
        step->uclass_rec = user->get_uclass(cls);
        step->gclass_rec = group->get_gclass(cls);
        ++user->steps_total;
        ++group->steps_total;
        step->StepCnt = static_cast<unsigned int>(number);
        step->cm_machine = schedd;
        step->cm_step_flags |= cmStep::ACTIVE_IN_JOB;
        if (nodes > 1) step->mode(Step::PARALLEL);
        step->stepVars().wallClockLimit.hard(60L * limit_minutes);
        auto* node = new Node;
        node->instances(nodes, nodes);
        node->addTask(new Task);
        step->addNode(node);
        fileIdleStep(steps, step);
        return step;
    }

    // Files a made step as the daemon files an arrival (the step path, its
    // user's records and its queues) and adds it to `steps`.
    void fileIdleStep(std::vector<cmStep*>& steps, cmStep* step) {
        string key = step->id();
        daemon->global_steppath.enqueue(step, &key);
        daemon->lockQueues("bench");
        step->lock();
        daemon->add_to_user(step);
        daemon->enqueue_step(step);
        step->unlock();
        daemon->unlockQueues("bench");
        steps.push_back(step);
    }

    // Takes the benchmark's steps out of every tree of the daemon and drops
    // them, then the server path, the records and the daemon itself; the
    // machines and the schedd machine go last.
    void dropCluster(std::vector<cmStep*>& steps, std::vector<cmMachine*>& machines, cmMachine* schedd) {
        shutdown_machine_queues();
        daemon->lockQueues("bench");
        for (cmStep* step : steps) {
            std::vector<cmMachine*> held{schedd};
            for (int i = 0; i < step->num_nodes; ++i)
                if (cmMachine* m = step->runMachine(i)) held.push_back(m);
            step_trees::take_out_of_every_tree(*daemon, step, held);
        }
        daemon->unlockQueues("bench");
        for (cmStep* step : steps) {
            daemon->wallclockhardqueue.dequeue(step);
            daemon->wallclocksoftqueue.dequeue(step);
            step->rel_ref(nullptr);
        }
        daemon->clear_serverpath();
        dropRecords();
        delete daemon;
        for (cmMachine* m : machines) m->rel_ref(nullptr);
        schedd->rel_ref(nullptr);
    }

    template <class Record>
    static void dropTree(BTreeManager<Record, char>& tree) {
        std::vector<Record*> records;
        for (Record* r = tree.first(); r; r = tree.next()) records.push_back(r);
        tree.destroy();
        for (Record* r : records) delete r;
    }
    void dropRecords() {
        std::vector<AuxClassRec*> aux;
        for (UserRec* u = cm::userpath.first(); u; u = cm::userpath.next())
            for (AuxClassRec* a = u->uclasstree.first(); a; a = u->uclasstree.next()) aux.push_back(a);
        for (GroupRec* g = cm::grouppath.first(); g; g = cm::grouppath.next())
            for (AuxClassRec* a = g->gclasstree.first(); a; a = g->gclasstree.next()) aux.push_back(a);
        for (AuxClassRec* a : aux) delete a;
        dropTree(cm::userpath);
        dropTree(cm::grouppath);
        dropTree(daemon->classpath);
    }

    Printer quiet;
    Printer* old = nullptr;
    std::string dir;
    cm* daemon = nullptr;
};

// The clock stopped at CORV_BENCH_CLOCK seconds, installed for as long as
// the caller keeps it, when that is set (so that the decisions of two builds
// compare); null otherwise.
inline std::unique_ptr<ManualClock> clock_stopped_if_asked() {
    const char* at = std::getenv("CORV_BENCH_CLOCK");
    if (!at) return nullptr;
    auto stopped = std::make_unique<ManualClock>(std::strtoll(at, nullptr, 10));
    Clock::install(stopped.get());
    return stopped;
}

// One line per step, in the order given: its state, top-dog flag, start
// time less its considered time, run machines and messages, so that runs of
// two builds over the same steps show whether any decision moved.
inline std::string decision_lines(const std::vector<cmStep*>& steps) {
    std::string out;
    for (size_t i = 0; i < steps.size(); ++i) {
        cmStep* s = steps[i];
        const time_t considered = s->consideredAt();
        const time_t start = s->estimatedStartTime();
        out += std::to_string(i) + " " + Step::stateName(s->state()) +
               " top_dog=" + std::to_string(s->isTopDogInLastDispatchingCycle()) +
               " start=" + (start ? "+" + std::to_string(start - considered) : std::string("0")) + " on=";
        Vector<string> on = s->runningOn();
        for (int k = 0; k < on.size(); ++k) out += std::string(k ? "," : "") + on[k].data();
        string text;
        s->getMessages(text);
        out += " messages=";
        for (const char* c = text.data(); c && *c; ++c) out += *c == '\n' ? '|' : *c;
        out += "\n";
    }
    return out;
}

#endif
