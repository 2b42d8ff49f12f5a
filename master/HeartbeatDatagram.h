#ifndef MASTER_HEARTBEATDATAGRAM_H
#define MASTER_HEARTBEATDATAGRAM_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "fwork/AllCommands.h"

class Machine;

// Heartbeats between masters travel as datagrams to the master's datagram
// port: one record, the transaction header (route word, version, the
// sender's host name) and nothing after it. The receiver knows the sender by
// the datagram's source address, which must be the address of the machine
// the header names (lib/fwork's peer rules), as for a stream connection.

// Sends a heartbeat of `code` to the master of each of `hosts`, in order,
// on a thread of its own. A datagram that cannot be delivered (no address,
// the send fails, or the host reports that nothing listens at the port) is
// queued once more as a stream transaction to that master; a stream
// heartbeat that fails in turn is dropped.
void send_heartbeat_datagrams(AllCommands code, const std::vector<std::string>& hosts, int port);

// One datagram to `host`:`port`: false when it could not be delivered.
bool deliver_heartbeat_datagram(AllCommands code, const std::string& host, int port);

// The master's datagram listener: each heartbeat datagram that arrives is
// handed to the handler with its command code and its sending machine (a
// reference the listener releases after the handler returned). Records with
// another code, and datagrams that hold no whole header, are dropped.
class HeartbeatListener {
public:
    using Handler = void (*)(unsigned int code, Machine* sender, bool configured);

    HeartbeatListener() = default;
    ~HeartbeatListener() { stop(); }
    HeartbeatListener(const HeartbeatListener&) = delete;
    HeartbeatListener& operator=(const HeartbeatListener&) = delete;

    // Binds the port on every address and starts the listening thread; 0, or
    // -1 when the port could not be bound (logged).
    int start(int port, Handler handler);
    // Ends the thread and closes the port.
    void stop();

private:
    static void run(void* self);
    void loop();
    void receiveOne();

    int fd_ = -1;
    Handler handler_ = nullptr;
    std::atomic<bool> stopping_{false};
    std::mutex mtx_;
    std::condition_variable ended_;
    bool running_ = false;
};

#endif
