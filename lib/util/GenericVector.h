#ifndef CV_UTIL_GENERICVECTOR_H
#define CV_UTIL_GENERICVECTOR_H

class CvStream;

// The element-type-free face of every growable vector, so that code holding
// vectors of different element types can size, route and hand them over.
class GenericVector {
public:
    virtual ~GenericVector() = default;
    virtual int size() const = 0;
    // A vector without a stream form routes nothing and succeeds.
    virtual int route(CvStream&) { return 1; }
    // Hands the contents over to `destination`, a vector of the same element type.
    virtual void assign(GenericVector* destination) = 0;
};

#endif
