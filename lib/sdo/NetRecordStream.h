#ifndef CV_SDO_NETRECORDSTREAM_H
#define CV_SDO_NETRECORDSTREAM_H

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include "sdo/NetStream.h"
#include "sdo/RouteFlag.h"
#include "sdo/datum.h"

class FileDesc;

// A record stream over one of two transports:
//  - a connection's descriptor object (not owned; it must outlive the
//    stream). A record written must be taken by the peer within timeout()
//    ms of its first byte, measured on the installed Clock, or the write
//    fails; a reading subclass that knows where records begin bounds each
//    record read the same way (ConnectionStream), and otherwise every read
//    waits at most timeout(). So a stalled or trickling peer cannot hold the
//    thread. Every wait for the peer is a blocking wait (BlockingWait.h);
//  - a byte buffer in memory: what is encoded is appended to the buffer,
//    record marks included, and decoding reads the buffer from its start.
//    The buffer is the stream's own, or bytes the caller lends for decoding.
class NetRecordStream : public NetStream {
public:
    static constexpr unsigned int DEFAULT_BLOCK_SIZE = 4096;
    // The time-out every new stream starts with, in milliseconds; negative
    // means without limit.
    static int timeout_interval;

    // A stream on a descriptor; `fd` may be null (every transfer then fails).
    NetRecordStream(FileDesc* fd, xdr_op op, unsigned int send_size = DEFAULT_BLOCK_SIZE,
                    unsigned int recv_size = DEFAULT_BLOCK_SIZE);
    // A stream on an empty buffer of its own.
    explicit NetRecordStream(xdr_op op);
    // A decoding stream on `size` bytes at `bytes`, which stay the caller's
    // and must outlive the stream. Encoding on it fails.
    NetRecordStream(const void* bytes, size_t size);
    ~NetRecordStream() override;

    int get_fd() override;
    // Forwarding to the descriptor object; -1 when there is none.
    virtual int read(void* buf, int n);
    virtual int recvfrom(void* buf, int n);
    virtual int write(const void* buf, int n);
    virtual int send(const void* buf, int n);
    virtual int sendto(const void* buf, int n);

    FileDesc* descriptor() const { return fd_; }
    // The peer of the datagram forms (recvfrom fills it in).
    void set_peer_address(const sockaddr* addr, socklen_t len);
    const sockaddr* peer_address() const { return reinterpret_cast<const sockaddr*>(&peer_addr_); }
    socklen_t peer_address_length() const { return peer_addr_len_; }

    RouteFlag_t route_flag() const { return route_flag_; }
    void set_route_flag(RouteFlag_t flag) { route_flag_ = flag; }

    // How a received element list is merged into the list that receives it.
    // Any other value empties nothing, matches nothing and appends.
    enum refresh_values { CLEAR_LIST = 0, UPDATE_OR_APPEND = 1, UPDATE_ONLY = 2 };

    // Settings the code that routes an element list leaves on the stream.
    // refreshRoute: the mode a writer sends; on a reading stream, the mode in
    // force for the list being read. routeListLocate and routeListOwner: the
    // flag a writer sends: 0 sends 0, 2 the list's own flag, any other value 1.
    int refreshRoute() const { return refresh_route_; }
    void setRefreshRoute(int mode) { refresh_route_ = mode; }
    int routeListLocate() const { return route_list_locate_; }
    void setRouteListLocate(int setting) { route_list_locate_ = setting; }
    int routeListOwner() const { return route_list_owner_; }
    void setRouteListOwner(int setting) { route_list_owner_ = setting; }

    int timeout() const { return timeout_ms_; }
    void set_timeout(int ms) { timeout_ms_ = ms; }

    // The bytes that flushed records put in the memory buffer (or the lent
    // bytes); empty on a descriptor stream.
    const char* memory_data() const { return input_ ? input_ : mem_; }
    size_t memory_size() const { return input_ ? input_size_ : mem_size_; }
    // Hands the stream's own buffer over (malloc'd, the caller frees it) and
    // leaves the stream with an empty one. A stream on lent bytes hands over
    // nothing.
    datum take_bytes();

    // The record handle's transfer routines for descriptor streams.
    static int FileRead(void* handle, void* buf, int n);
    static int FileWrite(void* handle, void* buf, int n);

protected:
    // The record being read must have arrived by timeout() from now: reads
    // until end_read_deadline() share that deadline. Kept when one runs.
    void begin_read_deadline();
    void end_read_deadline() { read_deadline_ = -1; }
    // Waits for the descriptor until `deadline` (milliseconds on the
    // installed Clock; negative: without limit). Answers 1 when it is ready,
    // 0 when the deadline passed (errno ETIMEDOUT), -1 on error. The one
    // place the stream waits for its peer: the wait is a blocking wait.
    int await_descriptor(bool writing, int64_t deadline);
    int64_t deadline_from_now() const;

private:
    static int MemoryRead(void* handle, void* buf, int n);
    static int MemoryWrite(void* handle, void* buf, int n);

    void create_handle(xdr_op op, unsigned int send_size, unsigned int recv_size, bool in_memory);
    int fill_from_descriptor(void* buf, int n);
    int drain_to_descriptor(const char* buf, int n);
    int fill_from_memory(void* buf, int n);
    int drain_to_memory(const char* buf, int n);
    // await_descriptor, logging a time-out or an error.
    bool wait_ready(bool writing, int64_t deadline);
    void log_failure(const char* what);

    XDR handle_;
    FileDesc* fd_ = nullptr;
    sockaddr_storage peer_addr_{};
    socklen_t peer_addr_len_ = 0;
    RouteFlag_t route_flag_ = 0;
    int refresh_route_ = CLEAR_LIST;
    int route_list_locate_ = 0;
    int route_list_owner_ = 0;
    int timeout_ms_ = timeout_interval;
    int64_t read_deadline_ = -1;     // of the record being read, or -1
    int64_t write_deadline_ = -1;    // of the record being written, or -1

    char* mem_ = nullptr;            // the stream's own buffer
    size_t mem_size_ = 0;
    size_t mem_capacity_ = 0;
    const char* input_ = nullptr;    // lent bytes, when decoding over them
    size_t input_size_ = 0;
    size_t read_pos_ = 0;            // next byte of memory_data() to read
};

#endif
