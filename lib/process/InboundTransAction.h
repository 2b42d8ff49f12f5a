#ifndef CV_PROCESS_INBOUNDTRANSACTION_H
#define CV_PROCESS_INBOUNDTRANSACTION_H

#include "fwork/TransAction.h"

class Machine;

// A transaction a peer opened: it runs on the connection's stream, for the
// machine whose daemon (or user) opened the connection.
//
// The request record (the header and the payload after it) is ended by
// finish_request(), never by a bare skiprecord(): send_ack ends it before
// it answers, and the driver ends it after the transaction ran when the
// transaction did not. A transaction that reads further records of its own
// ends each of those with skiprecord().
class InboundTransAction : public TransAction {
public:
    // The command code is the one the stream's route word carries. Takes a
    // reference on the peer machine for the transaction's life.
    InboundTransAction(CvStream& s, Machine* peer);
    ~InboundTransAction() override;

    // The route word exactly as it arrived.
    RouteFlag_t routeFlag() override;

    // Non-zero keeps the transaction from running.
    virtual int commandFilter() { return 0; }
    // Called when a validation of received data fails: by default marks the
    // transaction successful and answers 1.
    virtual int validateFailure() {
        setStatus(1);
        return 1;
    }

    // Ends the request record, then writes `ack` as one XDR int and, when
    // that worked, ends the reply record. Answers the end of record's result,
    // or the failed write's.
    int send_ack(int ack);

    // Skips what the request record still holds, once; later calls do
    // nothing. Answers the skip's result (1 when there was nothing to do).
    int finish_request();

    Machine* machine() const { return machine_; }
    void* data() const { return data_; }
    void setData(void* data) { data_ = data; }

private:
    Machine* machine_;
    void* data_ = nullptr;
    bool request_finished_ = false;
};

#endif
