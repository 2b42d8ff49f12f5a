#ifndef CORV_TESTS_E2E_BACKFILLCLUSTERFIXTURE_H
#define CORV_TESTS_E2E_BACKFILLCLUSTERFIXTURE_H

// Four emulated machines of one starter each under the backfill scheduler,
// with the real master, central manager, schedd and startd: a job takes
// whole machines, the cycles come every second or two, and an ordinary user
// with a home of its own submits the jobs.

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <string>

#include "e2e/ClusterFixture.h"

namespace e2e {

class BackfillClusterFixture : public ClusterFixture {
protected:
    static constexpr int kMachines = 4;

    // The time of a log line from its "MM/DD HH:MM:SS" prefix, which names
    // no year: this year's, or last year's for a line stamped after now (a
    // run that crossed New Year's midnight); 0 when it has none.
    static time_t stampOf(const std::string& line) {
        const time_t now = time(nullptr);
        struct tm tm {};
        localtime_r(&now, &tm);
        if (!strptime(line.c_str(), "%m/%d %H:%M:%S", &tm)) return 0;
        tm.tm_isdst = -1;
        struct tm last_year = tm;
        const time_t t = mktime(&tm);
        if (t <= now + 24 * 3600) return t;
        last_year.tm_year -= 1;
        return mktime(&last_year);
    }

    // `extra`: keywords on top of the quick cycles; `changes`: keywords set
    // besides SCHEDULER_TYPE; `machine_default`: lines added to the machine
    // default stanza after its one starter; `stanzas`: appended to the
    // administration file.
    void SetUpBackfillCluster(const std::string& extra = "", std::map<std::string, std::string> changes = {},
                              const std::string& machine_default = "", const std::string& stanzas = "") {
        SetUpCluster(kMachines, "MACHINE_UPDATE_INTERVAL = 2\nMIN_CM_CYCLE_DELAY = 1\nMAX_CM_CYCLE_DELAY = 2\n" + extra);
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(user.made) << "useradd failed";
        changes["SCHEDULER_TYPE"] = "BACKFILL";
        writeChangedConfiguration(config(), changes);
        std::string admin = peer_test::readAll(dir + "/Corv_admin");
        const size_t open = admin.find("machine default {");
        ASSERT_NE(open, std::string::npos);
        admin.insert(open + std::string("machine default {").size(), "\n    MAX_STARTERS = 1" + machine_default);
        admin += stanzas;
        std::ofstream(dir + "/Corv_admin") << admin;
        writeScript(startdProgram(), "exec " + program("peers/startd/Corv_startd") + " -e " +
                                         std::to_string(kMachines) + " \"$@\"\n");
        home = dir + "/" + user.name;
        mkdir(home.c_str(), 0755);
        std::system(("chown " + user.name + ": " + home).c_str());
    }
    std::string startdProgram() override { return dir + "/bin/emulating-startd"; }

    peer_test::TestUser user;
    std::string home;
};

}  // namespace e2e

#endif
