#ifndef CV_PROCESS_LISTENINFO_H
#define CV_PROCESS_LISTENINFO_H

#include <pthread.h>

#include <functional>

#include "thread/Condition.h"
#include "util/Mutex.h"
#include "util/string.h"

class ConnectionServer;
class FileDesc;

enum SecurityMethod_t { SEC_NOT_SET = 0, SEC_CORV = 1, SEC_DCE = 2, SEC_PAXEL = 3, SEC_SSL = 4 };

// A listening socket and the thread that accepts its connections. The
// thread opens the socket, reports the open's result, then hands every
// accepted connection to the connection server (which serves it on a thread
// of its own, or turns it away), until the listener is woken up to stop.
class ListenInfo {
public:
    enum ThreadState { LISTEN_INACTIVE = 0, LISTEN_ACTIVE = 1 };

    ListenInfo();
    virtual ~ListenInfo();
    ListenInfo(const ListenInfo&) = delete;
    ListenInfo& operator=(const ListenInfo&) = delete;

    // Closes the socket when there is one.
    virtual void close();
    virtual ListenInfo* localConnect() { return nullptr; }
    virtual const string& identity() { return _id; }

    // Opens the listening socket. Answers 0, or an errno value (logged).
    virtual int open() = 0;

    // Waits for the next connection and answers its descriptor, or null once
    // the listener has been woken up to stop. Gives the thread's
    // configuration holds up while it waits. When the process is out of
    // descriptors, connections are still accepted, on a descriptor kept in
    // reserve, and closed at once.
    FileDesc* acceptConnection();
    // Makes the listener stop accepting; its thread then ends.
    void wakeUp();
    // Waits until the listener's thread has ended (at once when none runs).
    void waitTillInactive();
    bool isActive();

    FileDesc* socket = nullptr;
    int thread_state = LISTEN_INACTIVE;
    pthread_t thread_id{};
    int cv_thread_id = -1;
    string _id;
    SecurityMethod_t security_method = SEC_NOT_SET;

private:
    friend int start_listener_thread(ListenInfo& info, const ConnectionServer& server,
                                     std::function<void(int)> open_returned);
    void setThreadState(int state);
    static void listen_loop(void* job);
    bool turnAwayOne();

    Mutex state_mtx_;
    Condition state_cnd_;
    FileDesc* wake_read_ = nullptr;
    FileDesc* wake_write_ = nullptr;
    FileDesc* reserve_ = nullptr;   // given up only to turn a connection away
};

// A TCP listener on `address` (a numeric address; null or empty for every
// address) and `port`; port 0 takes a free port, which open() stores back.
class InetListenInfo : public ListenInfo {
public:
    InetListenInfo(const char* address, int port);
    ~InetListenInfo() override;
    int open() override;

    char* address = nullptr;
    int port = 0;
};

// A Unix-domain listener on `path`. The socket's directory must belong to
// the process's effective user and be writable by nobody else; it is made
// (mode 0755) when it does not exist. The socket itself is open to every
// local user (0666), who is identified by the kernel. A socket left behind
// at `path` is removed only when it is a socket of this user that nobody
// listens on.
class UnixListenInfo : public ListenInfo {
public:
    explicit UnixListenInfo(const char* path);
    ~UnixListenInfo() override;
    int open() override;

    char* path = nullptr;
    char* unix_identity = nullptr;
};

// Starts the listener's thread. `open_returned` runs on that thread with
// the open's result (0 when the socket listens); after a failed open the
// thread ends. Answers Thread::start's result.
int start_listener_thread(ListenInfo& info, const ConnectionServer& server, std::function<void(int)> open_returned);

#endif
