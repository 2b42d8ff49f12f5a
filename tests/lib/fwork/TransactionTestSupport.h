/*
 * Gives connection tests a set of small transactions and a client to drive them. The client sends
 * a header and one int as a single record; the transaction run for it bumps the shared counters
 * and may answer with the int plus one. Tests then compare the answer with the counts. The
 * counters outlive each test, so a test that relies on exact values resets them first.
 */
#ifndef CV_TESTS_FWORK_TRANSACTIONTESTSUPPORT_H
#define CV_TESTS_FWORK_TRANSACTIONTESTSUPPORT_H

#include <atomic>
#include <memory>
#include <string>

#include "config/ConfigKeywords.h"
#include "fwork/Acknowledgement.h"
#include "process/InboundTransAction.h"
#include "fwork/TransactionHeader.h"
#include "sdo/CvStream.h"
#include "util/FileDesc.h"

// What the probe transactions saw, process-wide.
struct ProbeCounts {
    // Atomic, because transactions may run on other threads than the test that reads the counts.
    std::atomic<int> built{0}, ran{0}, destroyed{0};
    std::atomic<unsigned int> last_route{0};
    void reset() {
        built = ran = destroyed = 0;
        last_route = 0;
    }
};

inline ProbeCounts& probe() {
    static ProbeCounts counts;
    return counts;
}

// Reads one int and answers it plus one.
class AckTransaction : public InboundTransAction {
public:
    AckTransaction(CvStream& s, Machine* m) : InboundTransAction(s, m) { ++probe().built; }
    ~AckTransaction() override { ++probe().destroyed; }
    void do_command() override {
        ++probe().ran;
        probe().last_route = routeFlag();
        int v = 0;
        // An int that cannot be read ends the command here, before any answer is sent.
        if (!noteResult(stream->route(v))) return;
        noteResult(send_ack(v + 1));
    }
};

// Its work fails.
class FailingTransaction : public AckTransaction {
public:
    using AckTransaction::AckTransaction;
    // Leaves the int unread, sends no answer and does not touch last_route; only the run count
    // shows it was here.
    void do_command() override {
        ++probe().ran;
        setStatus(0);
    }
};

// Its filter stops it.
class FilteredTransaction : public AckTransaction {
public:
    using AckTransaction::AckTransaction;
    int commandFilter() override { return 1; }
};

// Reads its int and answers nothing.
class NoticeTransaction : public AckTransaction {
public:
    using AckTransaction::AckTransaction;
    void do_command() override {
        ++probe().ran;
        int v = 0;
        noteResult(stream->route(v));
    }
};

// The sending end of a connection.
struct TestClient {
    explicit TestClient(int fd) : desc(std::make_unique<FileDesc>(fd)), stream(std::make_unique<CvStream>(desc.get(), XDR_ENCODE)) {}

    bool send(unsigned int route, int payload, const std::string& credential = "") {
        stream->encode();
        TransactionHeader h;
        h.route = route;
        h.protocol_version = 200;
        h.host = official_hostname();
        h.credential = credential;
        // The record is ended only when header and payload were both written.
        return h.encode(*stream) && stream->route(payload) && stream->endofrecord(TRUE);
    }
    // The peer's answer, or -1 when none came.
    int ack() {
        int a = -1;
        cv_read_ack(*stream, a);
        return a;
    }

    // Declared before the stream, which holds a plain pointer to it, so that it is destroyed after
    // the stream.
    std::unique_ptr<FileDesc> desc;
    std::unique_ptr<CvStream> stream;
};

#endif
