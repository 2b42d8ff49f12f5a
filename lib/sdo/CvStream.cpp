/*
 * Routes elements and times over the record stream and decides, from an optional filter, which
 * objects and fields are encoded.
 */
#include "sdo/CvStream.h"

#include "sdo/CvFieldIds.h"
#include "sdo/Element.h"
#include "sdo/RouteFilter.h"
#include "util/Vector.h"
#include "util/i64toi32.h"

int CvStream::route(Element& e) { return e.route(*this); }

int CvStream::route(Element* const& e) { return e ? e->route(*this) : 0; }

int CvStream::routeEnabled(Element* e) { return route_filter ? route_filter->enableRoute(e) : 1; }

bool CvStream::fieldWanted(int id) {
    if (!route_filter || id < CV_VarCredORIGIN) return true;
    Vector<int>* fields = route_filter->specificationVector();
    // An absent or empty list restricts nothing; otherwise only an exact match lets the field
    // through.
    if (!fields || fields->size() == 0) return true;
    for (int i = 0; i < fields->size(); ++i)
        if ((*fields)[i] == id) return true;
    return false;
}

int CvStream::route32(long& t) {
    switch (stream->x_op) {
    case XDR_ENCODE: {
        int v = i64toi32(t);
        return xdr_int(stream, &v);
    }
    case XDR_DECODE: {
        int v = 0;
        // Reading into a local first means a failed read leaves t unchanged.
        if (!xdr_int(stream, &v)) return 0;
        t = v;
        return 1;
    }
    default:
        return 1;
    }
}
