#ifndef CV_SDO_ROUTEFILTER_H
#define CV_SDO_ROUTEFILTER_H

class Element;
template <class T>
class Vector;

// What the exchange a stream runs for lets it encode of the objects routed
// on it (CvStream::route_filter). Every transaction is one
// (fwork/TransAction.h); by default it lets everything through.
class RouteFilter {
public:
    RouteFilter() = default;
    virtual ~RouteFilter() = default;
    RouteFilter(const RouteFilter&) = delete;
    RouteFilter& operator=(const RouteFilter&) = delete;

    // Whether an element may be routed on this exchange.
    virtual int enableRoute(Element*) { return 1; }
    // The exchange's field list; none by default.
    virtual Vector<int>* specificationVector() { return nullptr; }
};

#endif
