#ifndef CORV_TESTS_CM_RECORDSFIXTURE_H
#define CORV_TESTS_CM_RECORDSFIXTURE_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "records/AuxClassRec.h"
#include "records/ClassRec.h"
#include "records/GroupRec.h"
#include "records/UserRec.h"
#include "daemon/cm.h"
#include "config/MachineQueue.h"
#include "config/CvConfig.h"
#include "config/CvSwitchAdapter.h"
#include "support/Bounds.h"
#include "support/LogCapture.h"

// A daemon object on a configuration in a private directory (CORV_CONFIG),
// with the user "ann" of group "grp" in class "batch" and its records.
class RecordsFixture : public LogCaptureTest {
protected:
    // The release items of the step have all run on the daemon's pool.
    static void awaitReleased(cmStep* step) {
        for (int i = 0; i < test_support::scaledMs(60000) && step->releases_pending.load() > 0; ++i) usleep(1000);
        ASSERT_EQ(step->releases_pending.load(), 0) << step->id().data();
    }
    void SetUp() override {
        LogCaptureTest::SetUp();
        // The fabric selector is process-wide: an earlier test's attempt
        // leaves the fabric it tried last.
        CvSwitchAdapter::_use_fabric_global = 0;
        char pattern[] = "/tmp/cmrecordsXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        CvConfig::clear_configuration();
        daemon = new cm;
    }
    void TearDown() override {
        // The orders' delivery threads end first: they log into the capture
        // this fixture is about to let go.
        shutdown_machine_queues();
        // Under Queues, as the daemon's threads take steps out of these
        // trees: the inactive queue's timer may be ending a job meanwhile.
        if (daemon) daemon->lockQueues("RecordsFixture::TearDown");
        for (cmStep* step : steps) {
            if (step->uclass_rec) {
                step->uclass_rec->steptree.do_dequeue(step);
                step->uclass_rec->notqueuedtree.do_dequeue(step);
            }
            if (step->gclass_rec) {
                step->gclass_rec->steptree.do_dequeue(step);
                step->gclass_rec->notqueuedtree.do_dequeue(step);
            }
            if (step->class_rec) step->class_rec->waittree.do_dequeue(step);
            step->rel_ref(nullptr);
        }
        steps.clear();
        if (daemon) daemon->unlockQueues("RecordsFixture::TearDown");
        dropRecords();
        delete daemon;
        CvConfig::clear_configuration();
        Machine::clear_machine_table();
        unsetenv("CORV_CONFIG");
        std::system(("rm -rf " + dir).c_str());
        LogCaptureTest::TearDown();
    }

    // Writes the configuration: the test's directories, the categories
    // given, then `text`.
    void writeConfig(const std::string& text, const char* flags = "D_CM D_SCHED D_QUEUE_DUMP") {
        const std::string path = dir + "/Corv_config";
        std::ofstream(path) << "LOG_DIRECTORY = " << dir << "\nCOMM_DIRECTORY = " << dir << "\nDEBUGFLAGS = " << flags
                            << "\n"
                            << text;
        setenv("CORV_CONFIG", path.c_str(), 1);
    }

    void startWith(const std::string& text) {
        writeConfig(text);
        daemon->init_params();
        ASSERT_TRUE(CvConfig::configuration_loaded());
        user = cm::do_get_user("ann");
        group = cm::do_get_group("grp");
        cls = daemon->classpath.do_get(const_cast<char*>("batch"));
        uclass = user->get_uclass(cls);
        gclass = group->get_gclass(cls);
    }

    // An idle step of ann in batch, counted in the user and group.
    cmStep* newStep(const char* id, Step::state_code state = Step::STATE_IDLE) {
        auto* step = new cmStep;
        step->get_ref(nullptr);
        step->id(id);
        step->state(state);
        step->user_rec = user;
        step->group_rec = group;
        step->class_rec = cls;
        step->uclass_rec = uclass;
        step->gclass_rec = gclass;
        ++user->steps_total;
        ++group->steps_total;
        steps.push_back(step);
        return step;
    }

    bool logged(const std::string& text) const { return sink.text().find(text) != std::string::npos; }

    std::string dir;
    cm* daemon = nullptr;
    UserRec* user = nullptr;
    GroupRec* group = nullptr;
    ClassRec* cls = nullptr;
    AuxClassRec* uclass = nullptr;
    AuxClassRec* gclass = nullptr;
    std::vector<cmStep*> steps;

private:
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
};

#endif
