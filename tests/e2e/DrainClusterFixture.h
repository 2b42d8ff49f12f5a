#ifndef CORV_TESTS_E2E_DRAINCLUSTERFIXTURE_H
#define CORV_TESTS_E2E_DRAINCLUSTERFIXTURE_H

// A one-machine cluster whose startd an administrator drains and resumes:
// an ordinary user with a home of its own submits the jobs that wait, and
// the test reads the startd's state from cvstatus and the job's from cvq.

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/ClusterFixture.h"

namespace e2e {

class DrainClusterFixture : public ClusterFixture {
protected:
    void SetUp() override {
        // One emulated machine is listed (the fixture needs one); no startd
        // plays it, so it stays down and the job can run only here.
        SetUpCluster(1, "MACHINE_UPDATE_INTERVAL = 2\nMIN_CM_CYCLE_DELAY = 1\nMAX_CM_CYCLE_DELAY = 2\n");
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(user.made) << "useradd failed";
        home = dir + "/" + user.name;
        mkdir(home.c_str(), 0755);
        std::system(("chown " + user.name + ": " + home).c_str());
    }

    // The Startd column of this machine in cvstatus's machine listing.
    std::string startdState() {
        const std::vector<std::string> w = machineRow(user.name);
        return w.empty() ? "" : w[4];
    }

    int submit(const std::string& name) {
        const std::string path = home + "/" + name + ".cmd";
        std::ofstream(path) << "#!/bin/sh\n#@ job_name = " << name << "\n#@ initialdir = " << home
                            << "\n" << kJobLimit << "#@ output = " << name << ".out\n#@ error = " << name
                            << ".err\n#@ queue\ntrue\n";
        std::system(("chown " + user.name + ": " + path).c_str());
        const Output out = command(user.name, "cvsubmit", name + ".cmd", home);
        const int job = submittedJob(out);
        EXPECT_GT(job, 0) << out.text;
        return job;
    }

    // The state column of the job's step in cvq's standard listing.
    std::string cvqState(int job) {
        const std::string id = stepId(job);
        std::istringstream in(command(user.name, "cvq", "").text);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(id + " ", 0) != 0) continue;
            std::istringstream words(line);
            std::vector<std::string> w;
            for (std::string word; words >> word;) w.push_back(word);
            return w.size() > 4 ? w[4] : "";
        }
        return "";
    }

    int drainedReports() { return countIn(dir + "/StartdLog", "Drained."); }

    peer_test::TestUser user;
    std::string home;
};

}  // namespace e2e

#endif
