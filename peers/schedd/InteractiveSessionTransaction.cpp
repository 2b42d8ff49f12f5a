#include "InteractiveSessionTransaction.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "InteractiveSessions.h"
#include "Schedd.h"
#include "job/InteractiveSession.h"
#include "job/JobManagement.h"
#include "job/SessionFrame.h"
#include "process/ConnectionServer.h"
#include "sdo/CvStream.h"
#include "thread/BlockingWait.h"
#include "util/Printer.h"

namespace {

// How long a session may leave an event unread before it is ended.
constexpr int SEND_TIMEOUT_MS = 60000;

bool send_frame(int fd, const std::string& frame) {
    for (size_t done = 0; done < frame.size();) {
        pollfd p{fd, POLLOUT, 0};
        int ready = 0;
        {
            BlockingWait wait("interactive session send");
            ready = poll(&p, 1, SEND_TIMEOUT_MS);
        }
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
        const ssize_t n = send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

void InteractiveSessionTransaction::do_command() {
    InteractiveRequest request;
    const ConnectionPeer* peer = cv_connection_peer();
    if (!request.route(*stream) || !peer) {
        dprintfx(D_ALWAYS, "InteractiveSessionTransaction: malformed request, fd = %d.\n", stream->get_fd());
        setStatus(0);
        return;
    }
    SubmissionReply reply;
    auto channel = std::make_shared<SessionChannel>();
    if (request.session_type != JobManagement::INTERACTIVE_CVRUN_SESSION) {
        reply.messages.push_back("the schedd serves no session of that kind");
    } else if (!channel->usable()) {
        reply.messages.push_back("the schedd cannot keep a session now");
    } else {
        Schedd::theSchedd->submitInteractive(request, peer->origin.identity, reply, channel);
    }
    if (!noteResult(finish_request())) {
        if (reply.rc == SubmissionReply::ACCEPTED) Schedd::theSchedd->endSession(reply.job_number);
        return;
    }
    stream->encode();
    const bool answered = reply.route(*stream) && stream->endofrecord(TRUE);
    if (reply.rc != SubmissionReply::ACCEPTED) {
        noteResult(answered);
        return;
    }
    int ready = 0;
    stream->decode();
    if (answered && stream->route(ready) && stream->skiprecord() && ready == 1) serveSession(reply.job_number, *channel);
    Schedd::theSchedd->endSession(reply.job_number);
    // The connection carried frames, not records, since the answer: it
    // ends with the session.
    setStatus(0);
}

// Until the session closes its end (or sends anything: it has nothing to
// send), or the schedd shuts the connection down, or an event cannot be
// delivered.
void InteractiveSessionTransaction::serveSession(long job, SessionChannel& channel) {
    const int fd = stream->get_fd();
    dprintfx(D_ALWAYS, "Corv_schedd: interactive session of job %ld open.\n", job);
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {channel.wakeFd(), POLLIN, 0}};
        int ready = 0;
        {
            BlockingWait wait("interactive session");
            ready = poll(p, 2, -1);
        }
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || p[0].revents != 0) break;
        for (SessionEvent& event : channel.take()) {
            const std::string frame = encode_session_frame(event);
            if (frame.empty() || !send_frame(fd, frame)) {
                dprintfx(D_ALWAYS, "Corv_schedd: an event of job %ld could not be sent to its session.\n", job);
                return;
            }
        }
    }
    dprintfx(D_ALWAYS, "Corv_schedd: interactive session of job %ld closed.\n", job);
}
