/*
 * Submits an interactive job to the local schedd over its Unix socket and then follows the job
 * over that same connection. A request sends one record, reads the reply, and confirms with a
 * second record before keeping a descriptor for the session. Waiting for events and checking the
 * connection both work on that kept descriptor, which is -1 whenever there is no session. The
 * texts explaining a failed request are replaced at the next one.
 */
#include "job/JobManagement.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "config/CvCluster.h"
#include "config/CvConfig.h"
#include "fwork/AllCommands.h"
#include "fwork/RouteWords.h"
#include "fwork/TransactionHeader.h"
#include "job/Job.h"
#include "job/JobStep.h"
#include "job/SessionFrame.h"
#include "job/SubmitCall.h"
#include "sdo/CvStream.h"
#include "security/DaemonSocket.h"
#include "security/SecuritySettings.h"
#include "util/FileDesc.h"

namespace {

// How long the schedd may take to store the job and answer.
constexpr int REQUEST_TIMEOUT_MS = 60000;

bool first_step_immediate(Job* job) {
    UiLink<JobStep>* link = nullptr;
    // A null job, or one without a first step, counts as not immediate.
    JobStep* step = job ? job->getFirstJobStep(link) : nullptr;
    return step && step->immediate();
}

}  // namespace

JobManagement::~JobManagement() { close(); }

int JobManagement::createListenSocket() { return 0; }

int JobManagement::request(Job* job, const char* job_text) {
    messages_.clear();
    // A session still open from an earlier request ends here, even if this request then fails;
    // event() answers ERROR_EVENT until a new one succeeds.
    close();
    if (!CvConfig::this_cluster || !job_text) {
        messages_.push_back("there is no configuration to find the schedd by");
        return REQUEST_NOT_SENT;
    }
    const std::string path =
        std::string(CvConfig::this_cluster->get_comm_directory().data()) + "/" + SCHEDD_UNIX_SOCKET_NAME;
    string error;
    const int fd = connect_daemon_socket(path.c_str(), security_settings(), error);
    if (fd < 0) {
        messages_.push_back(string(("cannot reach the schedd at " + path + ": " + error.data()).c_str()));
        return REQUEST_NOT_SENT;
    }
    FileDesc desc(fd);
    CvStream stream(&desc, XDR_ENCODE);
    stream.set_timeout(REQUEST_TIMEOUT_MS);
    TransactionHeader header;
    header.route = make_route_flag(APIEventCmd, 0, 0);
    header.host = official_hostname();
    InteractiveRequest r;
    r.session_type = session_type_;
    r.immediate = first_step_immediate(job) ? 1 : 0;
    r.submission = job_submission_of(job_text, 0, nullptr, nullptr);
    SubmissionReply reply;
    if (!header.encode(stream) || !r.route(stream) || !stream.endofrecord(TRUE)) {
        messages_.push_back("the job could not be sent to the schedd");
        return REQUEST_NOT_SENT;
    }
    // One stream serves both directions, so it is turned to decoding for the reply and back to
    // encoding for the ready record.
    stream.decode();
    if (!reply.route(stream) || !stream.skiprecord()) {
        messages_.push_back("the schedd did not answer the request");
        return REQUEST_NOT_SENT;
    }
    // Parse errors and a refusal both end here; the schedd's own texts become messages().
    if (reply.rc != SubmissionReply::ACCEPTED) {
        messages_ = reply.messages;
        return REQUEST_REFUSED;
    }
    // The schedd sends the events once it has this record, so that none of
    // them is read ahead into the stream's buffer: they come as frames.
    int ready = 1;
    stream.encode();
    if (!stream.route(ready) || !stream.endofrecord(TRUE)) {
        messages_.push_back("the session with the schedd ended at its start");
        return REQUEST_NOT_SENT;
    }
    schedd_host_ = reply.schedd_host;
    job_number_ = reply.job_number;
    // The stream and its FileDesc last only for this call. The duplicate refers to the same
    // connection and keeps it open until close() gives it up.
    fd_ = dup(fd);
    if (fd_ < 0) {
        messages_.push_back("the session with the schedd cannot be kept");
        return REQUEST_NOT_SENT;
    }
    return 0;
}

int JobManagement::event(int timeout_ms) {
    if (fd_ < 0) return ERROR_EVENT;
    pollfd p{fd_, POLLIN, 0};
    for (;;) {
        // To poll, 0 means return at once and a negative value means no limit, so a timeout of 0
        // is passed as -1.
        const int ready = poll(&p, 1, timeout_ms > 0 ? timeout_ms : -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return ERROR_EVENT;
        if (ready == 0) return TIMER_EVENT;
        break;
    }
    // A hang-up also wakes poll, so the end of the session shows up here as a frame that could not
    // be read.
    return read_session_frame(fd_, last_event_) == 1 ? STATUS_EVENT : ERROR_EVENT;
}

int JobManagement::checkSchedd() {
    if (fd_ < 0) return -1;
    // With no events asked for, poll still reports a hang-up, an error or a bad descriptor, while
    // an unread event does not count. The zero timeout keeps the call from blocking.
    pollfd p{fd_, 0, 0};
    if (poll(&p, 1, 0) < 0) return -1;
    return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) ? -1 : 0;
}

void JobManagement::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}
