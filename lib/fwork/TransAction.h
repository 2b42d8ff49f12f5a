#ifndef CV_FWORK_TRANSACTION_H
#define CV_FWORK_TRANSACTION_H

#include "fwork/Acknowledgement.h"
#include "fwork/AllCommands.h"
#include "sdo/RouteFilter.h"
#include "sdo/RouteFlag.h"
#include "thread/RefCount.h"
#include "util/Vector.h"

class CvStream;
class Element;

// One exchange with a peer: a command code, a stream, a status word and a
// reference count (0 at construction; the release that brings it to 0
// deletes the object). The counts change silently, under the object's own
// lock; the holders log their references themselves.
//
// The status word is 1 at construction; 0 marks the transaction as failed,
// any other value as successful. Transactions set it from the results of
// their stream operations. As the stream's route filter it lets every
// element and field through unless a class says otherwise.
class TransAction : public RouteFilter {
public:
    explicit TransAction(AllCommands code);
    ~TransAction() override;
    TransAction(const TransAction&) = delete;
    TransAction& operator=(const TransAction&) = delete;

    // The peer's protocol version as the calling thread knows it.
    virtual int remoteVersion();
    // Called before do_command: by default waits for and takes the
    // process-wide control, so the work runs as the one controlled thread.
    // Classes that rely on named locks instead give the control up here.
    virtual void set_thread_control();
    virtual int get_ref(const char* label);
    virtual int rel_ref(const char* label);
    virtual int display_ref();
    virtual RouteFlag_t routeFlag() = 0;
    virtual void do_command() = 0;
    virtual void log_trans_start() {}
    virtual void log_trans_end() {}

    // Runs the transaction once: log_trans_start, set_thread_control,
    // do_command, log_trans_end. Answers non-zero when the transaction is
    // done (it always is: a transaction that must be sent again is requeued
    // by its queue, not re-run here).
    int reExecute();

    AllCommands command() const { return command_; }
    CvStream* getStream() const { return stream; }

    int getStatus() const { return status_.word(); }
    void setStatus(int word) { status_.set(word); }
    // A stream operation's result: 0 fails the transaction. Answers `result`.
    int noteResult(int result) { return status_.note(result); }

protected:
    CvStream* stream = nullptr;

private:
    AllCommands command_;
    TransactionStatus status_;
    RefCount refs_;
};

#endif
