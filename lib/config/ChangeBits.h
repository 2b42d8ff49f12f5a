#ifndef CV_CONFIG_CHANGEBITS_H
#define CV_CONFIG_CHANGEBITS_H

#include "sdo/CvFieldIds.h"
#include "util/BitVector.h"

// Which fields of an object changed: the field with identifier N owns bit
// N - specOrigin - 1. A field whose bit falls outside the set is never
// marked.
class ChangeBits {
public:
    ChangeBits(CV_Specification origin, CV_Specification max)
        : specOrigin(origin), _changebits(max - origin - 1), _size(max - origin - 1) {}

    void mark(CV_Specification id) {
        const int bit = id - specOrigin - 1;
        if (bit >= 0 && bit < _size) _changebits.set(bit);
    }
    void unmark(CV_Specification id) {
        const int bit = id - specOrigin - 1;
        if (bit >= 0 && bit < _size) _changebits.clear(bit);
    }
    bool isSet(CV_Specification id) const {
        const int bit = id - specOrigin - 1;
        return bit >= 0 && bit < _size && _changebits.test(bit);
    }
    int count() const { return _changebits.ones(); }
    void reset() { _changebits.reset(0); }
    // Shrinks or widens the set; bits beyond the new size are dropped.
    void resize(int size) {
        _changebits.resize(size);
        _size = size;
    }
    int size() const { return _size; }

private:
    CV_Specification specOrigin;
    BitVector _changebits;
    int _size;
};

#endif
