#ifndef CM_OUTBOUNDSTEPTRANSACTION_H
#define CM_OUTBOUNDSTEPTRANSACTION_H

#include <vector>

#include "config/OutboundTransAction.h"
#include "util/string.h"

class CvStream;
class cmStep;

// An outbound transaction on behalf of one step. It holds a reference on the
// step for its life, and while it waits in a queue the step lists it among
// its active transactions (cmStep::enqueued / dequeued), so that a step that
// ends can purge every order still on its way.
class OutboundStepTransAction : public OutboundTransAction {
public:
    // `step` may be null: then nothing is referenced or listed.
    OutboundStepTransAction(AllCommands code, SocketType type, cmStep* step);
    ~OutboundStepTransAction() override;

    void enqueued(MachineQueue* q) override;
    void dequeued() override;
    // Takes the order off its queue unsent (unless it is being delivered),
    // then withdraws what it stands for.
    void purge() override;
    // A failed order waits a growing, bounded back-off (RetryBackoff.h).
    int retryDelayAfter(int attempts, int queue_delay_ms) const override;

    cmStep* step() const { return cm_step; }
    // The host of the queue's peer, for messages ("" before queueing).
    const char* targetHost() const;

protected:
    cmStep* cm_step;
};

// What an order writes while it holds a step lock: the record is encoded into
// memory under the lock and written to the peer after the lock is released,
// so that no step lock is ever held across socket input or output.
class EncodedPayload {
public:
    EncodedPayload();
    ~EncodedPayload();
    EncodedPayload(const EncodedPayload&) = delete;
    EncodedPayload& operator=(const EncodedPayload&) = delete;

    // The in-memory stream to encode on.
    CvStream& stream() { return *memory_; }
    // Ends the in-memory record; false when encoding failed.
    bool finish();
    // Writes the encoded bytes into the record being written on `out` (the
    // in-memory record marks left out). Answers the write's result.
    int writeTo(CvStream& out) const;
    size_t size() const { return bytes_.size(); }

private:
    CvStream* memory_;
    std::vector<char> bytes_;
};

#endif
