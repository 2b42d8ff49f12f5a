#ifndef CV_SDO_CVSTREAM_H
#define CV_SDO_CVSTREAM_H

#include "sdo/NetRecordStream.h"

class Element;
class RouteFilter;

// The record stream every transaction runs on.
class CvStream : public NetRecordStream {
public:
    using NetRecordStream::NetRecordStream;
    ~CvStream() override = default;

    using NetRecordStream::route;
    // An element in its self-describing form, by its own route(). A null
    // pointer fails.
    int route(Element& e);
    int route(Element* const& e);

    // A 64-bit time as a 32-bit XDR int: clamped to the int32 range when
    // encoding, sign-extended when decoding; freeing transfers nothing.
    int route32(long& t);

    unsigned int idle_state = 0;

    // The transaction whose objects are being routed, or null: while it is
    // set, the members of element lists that it does not enable
    // (RouteFilter::enableRoute) are left out of what is encoded.
    RouteFilter* route_filter = nullptr;
    // Whether `e` may be routed: 1 without a filter.
    int routeEnabled(Element* e);
    // Whether the field `id` of an object being encoded is wanted: the
    // filter's field list (RouteFilter::specificationVector) names it, or
    // there is no filter or no list. Fields of the element lists themselves
    // (below CV_VarCredORIGIN) always are.
    bool fieldWanted(int id);
};

#endif
