#ifndef CV_JOB_CMQUERY_H
#define CV_JOB_CMQUERY_H

#include <functional>

#include "util/string.h"

class CvStream;
class Element;

// One query transaction of a command with the central manager on `host`
// (this machine when empty; `host` is set to the host asked): over its
// Unix socket when it runs here, else over TCP with a MUNGE credential.
// Sends `request` under the route word of `command`, switches the stream
// to decoding and hands it to `read_answer`, whose result it returns; a
// connection or send failure is QUERY_CANNOT_CONNECT or QUERY_SEND_FAILED.
int cm_query_exchange(int command, Element& request, string& host, const std::function<int(CvStream&)>& read_answer);
// The same with the daemon `daemon` (a CV_Daemon: CV_CM, CV_SCHEDD or
// CV_STARTD) on `host`: its Unix socket when it runs here, else its stream
// port. Another daemon is QUERY_CANNOT_CONNECT.
int daemon_query_exchange(int daemon, int command, Element& request, string& host,
                          const std::function<int(CvStream&)>& read_answer);

#endif
