/*
 * Checks how cmStep::buildNetworkUsage turns a step's adapter requirements into CvNetworkUsage
 * records. Each test puts a step in a Built holder, may add AdapterReq values made by
 * requirement(), passes the holder's vector to the static builder together with a fixed fabric id,
 * and reads the records back from that vector. The builder appends to the vector it is given, so a
 * holder serves one build and frees the step and the records when its scope ends.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "steps/cmStep.h"
#include "job/AdapterReq.h"

namespace {

// A value of its own, so a record that reports it can only have taken it from the builder's
// argument.
constexpr uint64_t kFabric = 0x1234;

// The fields not set here keep the defaults of AdapterReq; tests that need more set them on the
// returned copy.
AdapterReq requirement(const char* network, const char* protocol = "mpi",
                       AdapterReq::Subsystem subsystem = AdapterReq::US) {
    AdapterReq req;
    req.name = network;
    req.comm = protocol;
    req._subsystem = subsystem;
    return req;
}

// Holds one reference on the step and gives it back with rel_ref instead of deleting the step. The
// vector holds plain pointers, so the records are deleted here, including one a test put in by
// hand. Do not copy a Built: the single step reference would be released twice.
struct Built {
    cmStep* step = new cmStep;
    Vector<CvNetworkUsage*> usages{0, 5};
    Built() { step->get_ref(nullptr); }
    ~Built() {
        for (int i = 0; i < usages.size(); ++i) delete usages[i];
        step->rel_ref(nullptr);
    }
};

struct NameCase {
    const char* network;
    uint64_t id;
    NetworkType_t type;
};

}  // namespace

// Network names match without regard to case; "ib" names a switch network
// only when at least two more characters follow.
TEST(BuildNetworkUsageTest, NetworkNamesGiveIdAndType) {
    // The length rule is tried on both sides: ib0 has one character after the prefix and stays
    // Ethernet, ib01 has two and becomes a switch network.
    const NameCase cases[] = {
        {"tro_all", CvNetworkUsage::ALL_SWITCH_NETWORKS, SWITCH_NETWORK},
        {"TRO_ALL", CvNetworkUsage::ALL_SWITCH_NETWORKS, SWITCH_NETWORK},
        {"tro_single", kFabric, SWITCH_NETWORK},
        {"TRO_SINGLE", kFabric, SWITCH_NETWORK},
        {"multilink", CvNetworkUsage::NO_SWITCH_NETWORK, MULTILINK_NETWORK},
        {"KY0", CvNetworkUsage::NO_SWITCH_NETWORK, MULTILINK_NETWORK},
        {"ib", CvNetworkUsage::NO_SWITCH_NETWORK, ETHERNET_NETWORK},
        {"ib0", CvNetworkUsage::NO_SWITCH_NETWORK, ETHERNET_NETWORK},
        {"ib01", kFabric, SWITCH_NETWORK},
        {"IBnet", kFabric, SWITCH_NETWORK},
        {"ethernet", CvNetworkUsage::NO_SWITCH_NETWORK, ETHERNET_NETWORK},
    };
    for (const NameCase& c : cases) {
        // A fresh holder for each name, because a second build into the same vector would append
        // and break the size check.
        Built b;
        b.step->addAdapterReq(requirement(c.network));
        Vector<CvNetworkUsage*>& got = cmStep::buildNetworkUsage(b.step, b.usages, kFabric);
        EXPECT_EQ(&got, &b.usages);
        ASSERT_EQ(b.usages.size(), 1) << c.network;
        EXPECT_EQ(b.usages[0]->getNetworkId(), c.id) << c.network;
        EXPECT_EQ(b.usages[0]->getNetworkType(), c.type) << c.network;
    }
}

// One record per requirement, in order, appended after what the vector
// held, each with its fields from its requirement.
TEST(BuildNetworkUsageTest, RecordsFollowTheRequirementsInOrder) {
    Built b;
    AdapterReq first = requirement("tro_all", "mpi", AdapterReq::US);
    first.instances = 3;
    first._sharing = AdapterReq::NOT_SHARED;
    first.collectiveGroups = 4;
    first.immediateSendBuffers = 2;
    first.immedSendBuffSpec = AdapterReq::BUFF_SPEC;
    first.collGrpsSpec = AdapterReq::GRPS_SPEC;
    first.endPoints = 7;
    AdapterReq second = requirement("en0", "lapi", AdapterReq::IP);
    second._sharing = AdapterReq::STEP_SHARED;
    AdapterReq third = requirement("tro_single", "mpi", AdapterReq::US);
    b.step->addAdapterReq(first);
    b.step->addAdapterReq(second);
    b.step->addAdapterReq(third);
    auto* existing = new CvNetworkUsage;
    // Writing index 0 of the empty vector grows it to one element, so the three new records land
    // at 1 to 3 and the size becomes 4.
    b.usages[0] = existing;

    cmStep::buildNetworkUsage(b.step, b.usages, kFabric);
    ASSERT_EQ(b.usages.size(), 4);
    EXPECT_EQ(b.usages[0], existing);
    // Context ids count the requirements from 0, not the vector positions: the record at index 1
    // has id 0.
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(b.usages[i]->getContextId(), i - 1);

    const CvNetworkUsage* a = b.usages[1];
    EXPECT_TRUE(a->isUS());
    EXPECT_EQ(a->getProtocols(), string("mpi"));
    EXPECT_EQ(a->getNumberOfWindows(), 1);
    EXPECT_EQ(a->getInstances(), 3);
    // The 3 instances show up as windows per task, while the number of windows stays 1.
    EXPECT_EQ(a->getNumberOfWindowsPerTask(), 3u);
    EXPECT_EQ(a->getAdapterMemory(), 0u);
    EXPECT_TRUE(a->isExclusive());
    EXPECT_EQ(a->collectiveGroups(), 4);
    EXPECT_EQ(a->immediateSendBuffers(), 2);
    EXPECT_EQ(a->immSndBuffSpec(), CvNetworkUsage::BUFF_SPEC);
    EXPECT_EQ(a->collectGrpsSpec(), CvNetworkUsage::GRPS_SPEC);
    EXPECT_EQ(a->endPoints(), 7);

    const CvNetworkUsage* ip = b.usages[2];
    EXPECT_TRUE(ip->isIP());
    EXPECT_EQ(ip->getProtocols(), string("lapi"));
    EXPECT_EQ(ip->getNumberOfWindows(), 0);
    EXPECT_FALSE(ip->isExclusive());
    EXPECT_EQ(ip->getNetworkType(), ETHERNET_NETWORK);
    // The second requirement leaves this unset, so the first one's setting must not carry over.
    EXPECT_EQ(ip->immSndBuffSpec(), CvNetworkUsage::BUFF_NOT_SPEC);

    EXPECT_EQ(b.usages[3]->getNetworkId(), kFabric);
}

// Without requirements only a parallel step gets a record, the default
// network's; an MPICH job never gets one.
TEST(BuildNetworkUsageTest, DefaultUsageOnlyForAParallelStepThatIsNoMpichJob) {
    {
        Built serial;
        cmStep::buildNetworkUsage(serial.step, serial.usages, kFabric);
        EXPECT_EQ(serial.usages.size(), 0);
    }
    {
        Built parallel;
        parallel.step->mode(Step::PARALLEL);
        cmStep::buildNetworkUsage(parallel.step, parallel.usages, kFabric);
        ASSERT_EQ(parallel.usages.size(), 1);
        const CvNetworkUsage* u = parallel.usages[0];
        EXPECT_EQ(u->getNetworkType(), DEFAULT_NETWORK);
        EXPECT_TRUE(u->isIP());
        EXPECT_EQ(u->getProtocols(), string("mpi"));
        EXPECT_EQ(u->getNumberOfWindows(), 0);
        EXPECT_EQ(u->getInstances(), 1);
        EXPECT_EQ(u->getContextId(), 0);
        // The default record keeps the id of a freshly built CvNetworkUsage; the fabric id is not
        // applied to it.
        EXPECT_EQ(u->getNetworkId(), CvNetworkUsage().getNetworkId());
    }
    // Without a requirement this shows that the parallel default is suppressed, with one that even
    // an explicit requirement gives no record.
    for (bool with_requirement : {false, true}) {
        Built mpich;
        mpich.step->mode(Step::PARALLEL);
        mpich.step->stepVars().setFlag(STEPVARS_FLAG_MPICHJOB, true);
        if (with_requirement) mpich.step->addAdapterReq(requirement("tro_all"));
        cmStep::buildNetworkUsage(mpich.step, mpich.usages, kFabric);
        EXPECT_EQ(mpich.usages.size(), 0) << with_requirement;
    }
}
