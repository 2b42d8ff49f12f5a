#ifndef CV_JOB_SESSIONFRAME_H
#define CV_JOB_SESSIONFRAME_H

#include <string>

#include "job/InteractiveSession.h"

// The frames of an interactive session's events after the request and its
// answer: a 4-byte length (network order), then the event as one XDR
// record of that length. The reader takes exactly one frame from the
// descriptor, so nothing of the next event waits unseen in a buffer.
inline constexpr unsigned int SESSION_FRAME_LIMIT = 4u << 20;

// The frame of `event`; empty when it cannot be encoded.
std::string encode_session_frame(SessionEvent& event);
// Reads one frame from `fd` (blocking): 1 with `event` set, 0 when the
// peer closed the session, -1 on an error or a malformed frame.
int read_session_frame(int fd, SessionEvent& event);

#endif
