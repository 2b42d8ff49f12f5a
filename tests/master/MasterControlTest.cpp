// Corv_master's administrative control relay and configuration services
// through its real listener: stand-in schedd, startd and central manager
// record what the master relays to them.
#include "master/MasterFixture.h"

#include <pwd.h>

#include <arpa/inet.h>

#include "util/FileDesc.h"
#include "fwork/Acknowledgement.h"
#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "fwork/TransactionHeader.h"
#include "security/ConnectionAuthenticator.h"
#include "config/Machine.h"
#include "job/CtlParms.h"
#include "PeerKit.h"
#include "support/Bounds.h"
#include "support/OtherUser.h"
#include "support/ChildRequest.h"

namespace {

PeerElement control(int type, const std::vector<std::string>& classes = {}, const char* name = "root") {
    auto* parms = new CtlParms(CMD_FROM_USER);
    parms->setName(string(name));
    parms->setUid(0);
    parms->setType(type);
    for (const std::string& c : classes) parms->getClassList().insert(string(c.c_str()));
    return peer_element(parms);
}

// A control code and the classes its request names.
struct Case {
    int type;
    std::vector<std::string> classes;
};

class MasterControl : public MasterProgram {
protected:
    void SetUp() override {
        MasterProgram::SetUp();
        const char* munge = getenv("CORV_MUNGE_SOCKET");
        if (!munge || !*munge) GTEST_SKIP() << "CORV_MUNGE_SOCKET is not set";
        settings["MUNGE_SOCKET"] = munge;
        settings["DEBUGFLAGS"] = "D_CM D_FUNC_ENTRY";
        writeFile(dir + "/Corv_admin", "machine @local {\n}\n");
        settings["ADMIN_FILE"] = dir + "/Corv_admin";
        ASSERT_EQ(schedd.listenUnix(dir + "/comm/Corv_schedd_stream"), 0);
        ASSERT_EQ(startd.listenUnix(dir + "/comm/Corv_startd_stream"), 0);
        ASSERT_EQ(cm.listenUnix(dir + "/comm/Corv_negotiator_stream"), 0);
        for (PeerKit* kit : {&schedd, &startd, &cm})
            for (unsigned code : {ControlLogCmd, ControlSavelogCmd, ControlAccountingCmd})
                kit->onCode(code, PeerReply::acknowledge(0));
        to = PeerAddress::tcp("127.0.0.1", std::atoi(settings["MASTER_STREAM_PORT"].c_str()));
        to.receiver_kind = CV_XactMaster;
    }

    int request(const PeerElement& parms) {
        PeerKit client(CV_XactSchedd);
        const PeerSendResult sent = client.send(to, ControlCmd, {parms}, true);
        EXPECT_TRUE(sent.sent) << sent.error;
        return sent.ack();
    }

    // The codes each stand-in received from the master, in order, after a
    // log dump (which each daemon the master supervises gets, behind what
    // was queued before it) has arrived at each of `supervised`.
    std::map<std::string, std::vector<unsigned>> relayedAfterBarrier(const std::vector<std::string>& supervised = {
                                                                         "schedd", "startd", "cm"}) {
        EXPECT_EQ(request(control(CTL_DUMPLOGS)), 0);
        std::map<std::string, std::vector<unsigned>> out;
        for (const std::string& name : supervised)
            EXPECT_NE(kits().at(name)->waitFor(DumplogsCmd, test_support::scaledMs(30000)), nullptr) << name << "\n"
                                                                                                     << masterLog();
        for (auto& [name, kit] : kits()) {
            std::vector<unsigned>& codes = out[name];
            for (auto& t : kit->received())
                if (t->code != CMnotifyCmd && t->code != DumplogsCmd) codes.push_back(t->code);
        }
        return out;
    }
    std::map<std::string, PeerKit*> kits() { return {{"schedd", &schedd}, {"startd", &startd}, {"cm", &cm}}; }

    // A peer kit puts this host in the machine table: the table is emptied
    // once the fixture's kits are gone (members go in reverse order).
    struct MachineTableClearer {
        ~MachineTableClearer() { Machine::clear_machine_table(); }
    } clearer;
    PeerKit schedd{CV_XactSchedd}, startd{CV_XactStartd}, cm{CV_XactCM};
    PeerAddress to;
};

// One request of each kind from the administrator, then what reached each
// daemon: every code its own daemon only, the codes without an action
// nothing, an empty class list nothing.
TEST_F(MasterControl, EachControlCodeReachesItsDaemonsOnly) {
    startMaster();
    struct Case {
        int type;
        std::vector<std::string> classes;
        const char* log_line;
    };
    const Case cases[] = {
        {CTL_DRAIN, {}, "Got DRAIN command from \"root\" with uid = 0"},
        {CTL_DRAINSTARTD, {}, "Got DRAINSTARTD command"},
        {CTL_DRAINSCHEDD, {}, "Got DRAINSCHEDD command"},
        {CTL_RESUME, {}, "Got RESUME command"},
        {CTL_RESUMESTARTD, {}, "Got RESUMESTARTD command"},
        {CTL_RESUMESCHEDD, {}, "Got RESUMESCHEDD command"},
        {CTL_SUSPEND, {}, "Got SUSPEND command"},
        {CTL_FLUSH, {}, "Got FLUSH command"},
        {CTL_CAPTURE, {}, "Got CAPTURE command"},
        {CTL_DRAINCLASS, {"small", "large"}, "Got DRAINCLASS command"},
        {CTL_RESUMECLASS, {"small"}, "Got RESUMECLASS command"},
        {CTL_DRAINCLASS, {}, "Class list for DrainClassCommand is empty, not sending DrainClassCommand to CM\n"},
        {CTL_RESUMECLASS,
         {""},
         "Class list for ResumeClassCommand is empty, not sending ResumeClassCommand to StartD\n"},
        {CTL_BOOT, {}, "Got unknown command"},
        {CTL_PURGE, {}, "Got unknown command"},
        {CTL_VERSION, {}, "Got unknown command"},
        {CTL_PURGESCHEDD, {}, "Got unknown command"},
        {CTL_BOOTDRAINED, {}, "Got unknown command"},
        {CTL_CKCONFIG, {}, "Got unknown command"},
        {CTL_RMSHM, {}, "Got unknown command"},
        {23, {}, "Got unknown command"},
        {1000, {}, "Got unknown command"},
    };
    for (const Case& c : cases) {
        const int before = countOf(masterLog(), c.log_line);
        EXPECT_EQ(request(control(c.type, c.classes)), 0) << c.type;
        EXPECT_TRUE(eventually([&] { return countOf(masterLog(), c.log_line) > before; })) << c.type << masterLog();
    }
    const auto relayed = relayedAfterBarrier();
    EXPECT_EQ(relayed.at("startd"), (std::vector<unsigned>{DrainCmd, DrainCmd, ResumeCmd, ResumeCmd, SuspendCmd,
                                                           AcctEventCmd, DrainClassCmd, ResumeClassCmd}));
    EXPECT_EQ(relayed.at("schedd"), (std::vector<unsigned>{DrainCmd, ResumeCmd}));
    EXPECT_EQ(relayed.at("cm"), (std::vector<unsigned>{FlushCmd}));
    // The class drain carries the request whole, its classes inside.
    std::shared_ptr<const PeerTransaction> drain_class;
    for (auto& t : startd.received())
        if (t->code == DrainClassCmd) drain_class = t;
    ASSERT_NE(drain_class, nullptr);
    const std::string bytes(drain_class->payload.bytes.begin(), drain_class->payload.bytes.end());
    EXPECT_NE(bytes.find("small"), std::string::npos);
    EXPECT_NE(bytes.find("large"), std::string::npos);
}

// One request with an empty record to the master's stream port from the
// loopback address `source`, its header naming `host`, with the test's
// MUNGE credential; the one-int answer, or kNoAnswer when none came (a
// refused request is not answered: the wait for it is short, as an answer
// comes at once).
constexpr int kNoAnswer = -100;
int requestFrom(const char* source, const std::string& host, int port, unsigned code, SecuritySettings& settings) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ADD_FAILURE() << "connect from " << source << ": " << strerror(errno);
        close(fd);
        return kNoAnswer;
    }
    FileDesc desc(fd);
    CvStream stream(&desc, XDR_ENCODE);
    stream.set_timeout(test_support::scaledMs(2000));
    TransactionHeader header;
    header.route = make_route_flag(code, CV_XactSchedd, 0);
    header.host = string(host.c_str());
    CredentialReceiver receiver;
    receiver.kind = CV_XactMaster;
    receiver.host = official_hostname();
    string error;
    if (!credential_for_connection(fd, settings, receiver, header.credential, error) || !header.encode(stream) ||
        !stream.endofrecord(TRUE)) {
        ADD_FAILURE() << "request not sent: " << error.data();
        return kNoAnswer;
    }
    int ack = 0;
    return cv_read_ack(stream, ack) ? ack : kNoAnswer;
}

// The configuration services answer only machines of the cluster: a peer
// at an address the hosts file gives to a machine outside it gets nothing
// (raw configuration, deregistration) or -1 (statistics), each logged;
// the same requests from this machine are served.
TEST_F(MasterControl, ConfigurationServicesRefuseAPeerOutsideTheCluster) {
    writeFile(dir + "/hosts", "127.0.0.9 stranger\n");
    settings["HOSTS_FILE"] = dir + "/hosts";
    startMaster();
    const int port = std::atoi(settings["MASTER_STREAM_PORT"].c_str());
    PeerKit kit(CV_XactSchedd);
    struct Case {
        unsigned code;
        int outside, inside;
        const char* refusal;
    };
    const Case cases[] = {
        {RawCfgCmd, kNoAnswer, -1, "RawCfgCmd from user root (uid 0) on 127.0.0.9 (claims to be stranger)"},
        {DeregisterHostCmd, kNoAnswer, kNoAnswer,
         "DeregisterHostCmd from user root (uid 0) on 127.0.0.9 (claims to be stranger)"},
        {ConfigStatsCmd, -1, -1, "refused to stranger: not a machine of the cluster."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(requestFrom("127.0.0.9", "stranger", port, c.code, kit.settings()), c.outside) << c.code;
        EXPECT_TRUE(eventually([&] { return masterLog().find(c.refusal) != std::string::npos; })) << c.refusal << "\n"
                                                                                                  << masterLog();
        EXPECT_EQ(requestFrom("127.0.0.1", official_hostname().data(), port, c.code, kit.settings()), c.inside)
            << c.code;
    }
    EXPECT_EQ(countOf(masterLog(), "Corvane is not configured to use a database.\n"), 2) << masterLog();
    EXPECT_EQ(countOf(masterLog(), "@@@ DeregisterHostCommandIn::do_command from "), 1) << masterLog();
}

// Under -n no daemon runs: only the flush, which the central manager does,
// is relayed.
TEST_F(MasterControl, UnderDashNOnlyTheFlushReachesTheCentralManager) {
    const Launch r = launch({"-n"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(eventually([&] {
        return masterLog().find("because the -n option was specified") != std::string::npos;
    })) << masterLog();
    master_pid = adoptedMaster();
    ASSERT_GT(master_pid, 1);
    for (int type : {CTL_DRAIN, CTL_DRAINSCHEDD, CTL_RESUME, CTL_RESUMESCHEDD, CTL_SUSPEND, CTL_CAPTURE, CTL_DUMPLOGS,
                     CTL_DUMPLOCKS, CTL_FLUSH})
        EXPECT_EQ(request(control(type, {"small"})), 0) << type;
    // The central manager's queue delivers in order: what was queued to it
    // before the flush is there by then.
    ASSERT_NE(cm.waitFor(FlushCmd, test_support::scaledMs(30000)), nullptr) << masterLog();
    for (auto& [name, kit] : kits()) {
        std::vector<unsigned> codes;
        for (auto& t : kit->received()) codes.push_back(t->code);
        EXPECT_EQ(codes, name == "cm" ? std::vector<unsigned>{FlushCmd} : std::vector<unsigned>{}) << name;
    }
}

// Without a startd on the machine the startd's orders go nowhere; the
// schedd's still reach it.
TEST_F(MasterControl, WithoutAStartdItsOrdersSendNothing) {
    writeFile(dir + "/Corv_admin", "machine @local {\n    STARTD_RUNS_HERE = false\n}\n");
    const Launch r = launch({});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(eventually([&] { return started("cm", 1) && started("schedd", 1); })) << masterLog();
    master_pid = adoptedMaster();
    for (const Case& c : std::vector<Case>{{CTL_SUSPEND, {}},
                                           {CTL_CAPTURE, {}},
                                           {CTL_DRAINCLASS, {"small"}},
                                           {CTL_RESUMECLASS, {"small"}},
                                           {CTL_DRAIN, {}},
                                           {CTL_DRAINSCHEDD, {}}})
        EXPECT_EQ(request(control(c.type, c.classes)), 0) << c.type;
    const auto relayed = relayedAfterBarrier({"schedd", "cm"});
    EXPECT_TRUE(relayed.at("startd").empty());
    EXPECT_EQ(relayed.at("schedd"), std::vector<unsigned>{DrainCmd});
    EXPECT_FALSE(started("startd", 1));
}

// An ordinary user's connection is refused whatever name its request
// claims, and nothing is relayed; the administrator's next request is.
TEST_F(MasterControl, AnOrdinaryUsersRequestIsRefusedEvenWhenItClaimsTheAdministrator) {
    const char* user = other_test_user();
    const passwd* pw = getpwnam(user);
    if (!pw) GTEST_SKIP() << "no user " << user;
    // The ordinary user reaches the communication directory, as on a
    // machine of the cluster.
    chmod(dir.c_str(), 0755);
    startMaster();
    for (const char* claimed : {"root", user}) {
        // The local socket: the kernel tells the master who connects. The
        // stand-in daemons' threads run, so the child makes system calls
        // only, the request encoded before the fork.
        const PeerElement parms = control(CTL_DRAIN, {}, claimed);
        const std::string request = unix_request(ControlCmd, CV_XactSchedd, &*parms);
        const ChildReply reply = request_from_child(pw->pw_uid, dir + "/comm/Corv_master_stream", request,
                                                    relay_one_record, test_support::scaledMs(20000), pw->pw_gid);
        EXPECT_TRUE(reply.answered && WIFEXITED(reply.status) && WEXITSTATUS(reply.status) == 0)
            << claimed << " status " << reply.status << "\n" << masterLog();
        EXPECT_EQ(int_reply(reply.bytes), -1) << claimed << "\n" << masterLog();
    }
    EXPECT_EQ(countOf(masterLog(), "Only the Corvane administrator is permitted to issue control commands.\n"), 2);
    EXPECT_EQ(countOf(masterLog(), "Got DRAIN command"), 0);
    const auto relayed = relayedAfterBarrier();
    EXPECT_TRUE(relayed.at("startd").empty()) << masterLog();
    EXPECT_TRUE(relayed.at("schedd").empty());
}

// A shutdown by request ends the master and its daemons as SIGTERM does.
TEST_F(MasterControl, AShutdownRequestEndsTheMasterAndItsDaemons) {
    startMaster();
    const std::vector<int> daemons = {pids("cm")[0], pids("schedd")[0], pids("startd")[0]};
    EXPECT_EQ(request(control(CTL_SHUTDOWN)), 0);
    EXPECT_EQ(waitMaster(), 0);
    for (int pid : daemons) EXPECT_TRUE(eventually([&] { return !alive(pid); })) << pid;
    EXPECT_NE(masterLog().find("Got SHUTDOWN command from \"root\""), std::string::npos);
}

// A recycle by request re-executes the master: the daemons end and start
// again under the new image, which binds its port and its Unix socket
// again and takes requests there.
TEST_F(MasterControl, ARecycleRequestReexecutesTheMaster) {
    startMaster();
    EXPECT_EQ(request(control(CTL_RECYCLE)), 0);
    ASSERT_TRUE(eventually([&] { return started("cm", 2) && started("schedd", 2) && started("startd", 2); }))
        << masterLog();
    EXPECT_FALSE(alive(pids("cm")[0]));
    const std::string log = masterLog();
    EXPECT_NE(log.find("Recycling the master: " + program + " -r\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("could not be opened"), std::string::npos) << log;
    // The first image ends once the recycled master, started in the
    // background again, has released it; the new one answers on its port
    // and its Unix socket.
    EXPECT_EQ(waitMaster(), 0) << masterLog();
    master_pid = adoptedMaster();
    ASSERT_GT(master_pid, 1);
    std::istringstream in(startLines("cm")[1]);
    int pid = 0, parent = 0;
    in >> pid >> parent;
    EXPECT_EQ(parent, master_pid);
    EXPECT_EQ(request(control(CTL_VERSION)), 0);
    PeerKit local(CV_XactSchedd);
    const PeerSendResult sent =
        local.send(PeerAddress::unixSocket(dir + "/comm/Corv_master_stream"), ControlCmd, {control(CTL_VERSION)}, true);
    EXPECT_EQ(sent.ack(), 0) << sent.error;
    ASSERT_EQ(kill(master_pid, SIGTERM), 0);
    EXPECT_EQ(waitMaster(), 0) << masterLog();
}

// A reconfiguration by request rereads the configuration and tells the
// daemons, as SIGHUP does; saved-log failures are mailed once per reading.
TEST_F(MasterControl, SavedLogFailuresMailOncePerReadingOfTheConfiguration) {
    startMaster();
    PeerKit daemon(CV_XactStartd);
    auto notice = [&](int expected_seen) {
        EXPECT_TRUE(daemon.send(to, DisableSavelogCmd, {}, false).sent);
        EXPECT_TRUE(eventually([&] { return countOf(masterLog(), "@@@ DisableSavelog\n") >= expected_seen; }))
            << masterLog();
    };
    notice(1);
    notice(2);
    ASSERT_TRUE(eventually([&] { return countOf(mail(), "2512-434") == 1; })) << mail();
    EXPECT_EQ(request(control(CTL_REREAD_CONFIG)), 0);
    ASSERT_TRUE(eventually([&] { return readFile(dir + "/schedd.hups").size() > 0; })) << masterLog();
    notice(3);
    EXPECT_TRUE(eventually([&] { return countOf(mail(), "2512-434") == 2; })) << mail();
    EXPECT_EQ(countOf(mail(), "2512-434"), 2);
}

// Without a configuration database the raw configuration and its
// statistics are refused; a protocol reset reaches each supervised daemon
// once.
TEST_F(MasterControl, ConfigurationServicesWithoutADatabase) {
    startMaster();
    PeerKit daemon(CV_XactSchedd);
    for (unsigned code : {RawCfgCmd, ConfigStatsCmd}) {
        const PeerSendResult sent = daemon.send(to, code, {}, true);
        ASSERT_TRUE(sent.sent) << sent.error;
        EXPECT_EQ(sent.ack(), -1) << code;
    }
    EXPECT_EQ(countOf(masterLog(), "Corvane is not configured to use a database.\n"), 2);
    const PeerSendResult reset = daemon.send(to, ProtocolResetCmd, {peer_string("nodeA"), peer_int(230)}, false);
    ASSERT_TRUE(reset.sent) << reset.error;
    for (PeerKit* kit : {&cm, &schedd, &startd}) {
        const auto t = kit->waitFor(ProtocolResetCmd, test_support::scaledMs(30000));
        ASSERT_NE(t, nullptr) << masterLog();
        EXPECT_NE(std::string(t->payload.bytes.begin(), t->payload.bytes.end()).find("nodeA"), std::string::npos);
    }
    relayedAfterBarrier();
    for (PeerKit* kit : {&cm, &schedd, &startd}) {
        int resets = 0;
        for (auto& t : kit->received()) resets += t->code == ProtocolResetCmd;
        EXPECT_EQ(resets, 1);
    }
}

}  // namespace
