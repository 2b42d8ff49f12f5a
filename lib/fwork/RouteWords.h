#ifndef CV_FWORK_ROUTEWORDS_H
#define CV_FWORK_ROUTEWORDS_H

#include "fwork/AllCommands.h"
#include "sdo/CvStream.h"
#include "sdo/RouteFlag.h"

// The daemon kind in bits 24-27 of a route word.
enum CV_RouteDaemon {
    CV_XactIgnore = 0,
    CV_XactCommand = 1,
    CV_XactSchedd = 2,
    CV_XactCM = 3,
    CV_XactStartd = 4,
    CV_XactStarter = 5,
    CV_XactQueue = 6,
    CV_XactHistory = 7,
    CV_XactAPI = 8,
    CV_XactMaster = 9,
    CV_XactBuf = 10,
    CV_XactRegMgr = 11,
    CV_XactResd = 12,
    CV_XactConfigurator = 13,
};

// The words the central manager stamps on a stream while it routes objects;
// encoders choose the form of what they write by the whole word.
constexpr RouteFlag_t ROUTE_QUERY_JOBS = 0x3100001fu;
constexpr RouteFlag_t ROUTE_QUERY_JOB_SCHEDD = 0x31000093u;
constexpr RouteFlag_t ROUTE_JOB_QUEUE_SUMMARY_JOBS = 0x310000e7u;
constexpr RouteFlag_t ROUTE_JOB_QUEUE_SUMMARY_TOTALS = 0x380000e7u;
constexpr RouteFlag_t ROUTE_QUERY_CLUSTERS = 0x38000012u;
constexpr RouteFlag_t ROUTE_QUERY_MACHINES = 0x38000020u;
constexpr RouteFlag_t ROUTE_QUERY_CLASSES = 0x38000077u;
constexpr RouteFlag_t ROUTE_QUERY_RESERVATIONS = 0x3800007fu;
constexpr RouteFlag_t ROUTE_QUERY_QZ = 0x38000096u;
constexpr RouteFlag_t ROUTE_QUERY_FAIRSHARE = 0x3800009au;
constexpr RouteFlag_t ROUTE_QUERY_MACHINE_GROUP = 0x380000e6u;

// The word under which a job list is routed for `code`.
constexpr RouteFlag_t job_list_route(unsigned int code) { return (code & ROUTE_COMMAND_MASK) | 0x31000000u; }
// The word under which the step of a start order with `code` is routed.
constexpr RouteFlag_t start_order_route(unsigned int code) { return (code & ROUTE_COMMAND_MASK) | 0x32000000u; }

// Stamps a stream's route word for the objects routed in its scope and sets
// it back to 0 when the scope ends, also when routing stops part way.
class RouteStamp {
public:
    RouteStamp(CvStream& stream, RouteFlag_t word) : stream_(stream) { stream_.set_route_flag(word); }
    ~RouteStamp() { stream_.set_route_flag(0); }
    RouteStamp(const RouteStamp&) = delete;
    RouteStamp& operator=(const RouteStamp&) = delete;

private:
    CvStream& stream_;
};

#endif
