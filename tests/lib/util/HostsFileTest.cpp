/*
 * Checks the hosts file that set_hosts_file puts in force, first through its lookups alone and
 * then through the machine chosen for a connecting peer. The fixture gives each test a scratch
 * directory, write() puts the text there, and set_hosts_file answers an empty string or the reason
 * the file cannot be used. What is in force belongs to the process and not to one test, so
 * TearDown takes it out before the directory goes.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "config/ConfigKeywords.h"
#include "config/Machine.h"
#include "process/ConnectionServer.h"
#include "util/HostsFile.h"

namespace {

class HostsFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/hostsfileXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        set_hosts_file("");
        std::system(("rm -rf " + dir).c_str());
    }
    // Each call replaces the same file. The temporary stream closes at the end of its statement,
    // so the text is on disk before the caller gets the path.
    std::string write(const std::string& text) {
        const std::string path = dir + "/hosts";
        std::ofstream(path) << text;
        return path;
    }
    // An empty answer means the file in force does not give the name; otherwise it is the dotted
    // address.
    static std::string address_of(const char* name) {
        in_addr a{};
        if (!hosts_file_address(name, a)) return "";
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &a, text, sizeof text);
        return text;
    }
    static in_addr ip(const char* text) {
        in_addr a{};
        inet_pton(AF_INET, text, &a);
        return a;
    }
    std::string dir;
};

TEST_F(HostsFileTest, NamesAliasesAndAddressesComeFromTheFileInForce) {
    ASSERT_EQ(set_hosts_file(write("# emulated\n127.77.0.1 emu0001 e1   # first\n\n  127.77.0.2\temu0002.site.org\n")), "");
    EXPECT_EQ(address_of("emu0001"), "127.77.0.1");
    EXPECT_EQ(address_of("E1"), "127.77.0.1");   // an alias, case ignored
    EXPECT_EQ(address_of("emu0002"), "127.77.0.2");   // a short name against the full one
    EXPECT_EQ(address_of("emu0003"), "");
    EXPECT_EQ(hosts_file_name(ip("127.77.0.2")), "emu0002.site.org");
    EXPECT_EQ(hosts_file_name(ip("127.0.0.1")), "");
    // Of the four lines written, the comment line and the blank one make no entry.
    ASSERT_EQ(hosts_file_entries().size(), 2u);
    EXPECT_EQ(hosts_file_entries()[0].name, "emu0001");
    // taken out of force, names go to the system's resolver only
    set_hosts_file("");
    EXPECT_EQ(address_of("emu0001"), "");
}

TEST_F(HostsFileTest, AFileThatCannotBeUsedIsNotInForce) {
    struct Case {
        const char* text;
        const char* why;
    };
    const Case cases[] = {
        {"127.77.0.1 emu0001\nnode7 emu0002\n", "line 2: \"node7\" is not an IPv4 address"},
        {"127.77.0.1\n", "line 1: the address 127.77.0.1 has no name"},
        {"::1 emu0001\n", "is not an IPv4 address"},
    };
    for (const Case& c : cases) {
        // A usable file goes in force first, so the lookup of "good" below shows that the failed
        // call dropped it.
        ASSERT_EQ(set_hosts_file(write("127.77.0.9 good\n")), "");
        const std::string why = set_hosts_file(write(c.text));
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
        EXPECT_EQ(address_of("good"), "") << "a file that cannot be used leaves none in force";
    }
    EXPECT_NE(set_hosts_file(dir + "/missing").find("cannot read the hosts file"), std::string::npos);
}

// A loopback peer is this host, unless the hosts file lists its address
// under the name its header claims: then it is that (emulated) machine.
TEST_F(HostsFileTest, ALoopbackPeerIsTheListedMachineOnlyForItsOwnAddressAndName) {
    ASSERT_EQ(set_hosts_file(write("127.77.0.1 emu0001\n127.77.0.2 emu0002\n10.9.8.7 far\n")), "");
    // The machine table outlives a test, so it is emptied before and after this one.
    Machine::clear_machine_table();
    Machine* local = Machine::get_machine(official_hostname().data());
    Machine* emu1 = Machine::get_machine("emu0001");
    Machine* far = Machine::get_machine("far");
    struct Case {
        const char* ip;
        const char* claim;
        Machine* expected;   // null: a transient machine
    };
    const Case cases[] = {
        {"127.77.0.1", "emu0001", emu1},
        {"127.77.0.2", "emu0001", local},   // another machine's address: this host, as any loopback peer
        {"127.77.0.1", "", local},
        {"127.0.0.1", "emu0001", local},
        {"10.9.8.7", "far", far},           // the file resolves remote names too
        {"10.9.8.8", "far", nullptr},
        {"10.9.8.7", "emu0001", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + " claims " + c.claim);
        sockaddr_storage s{};
        auto* in = reinterpret_cast<sockaddr_in*>(&s);
        in->sin_family = AF_INET;
        in->sin_addr = ip(c.ip);
        bool configured = false;
        // The length is that of the IPv4 address, not of the larger storage around it.
        // `configured` tells a machine of the table from a transient one.
        Machine* m = resolve_peer_machine(s, sizeof(sockaddr_in), string(c.claim), configured);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(configured, c.expected != nullptr);
        if (c.expected) {
            EXPECT_EQ(m, c.expected);
        }
        // The peer's machine comes with a reference to release, a transient one too.
        m->rel_ref(nullptr);
    }
    for (Machine* m : {local, emu1, far}) m->rel_ref(nullptr);
    Machine::clear_machine_table();
}

}  // namespace
