#ifndef CV_SDO_DATUM_H
#define CV_SDO_DATUM_H

// A counted byte buffer as it travels on a stream (an XDR opaque of variable
// length). A buffer filled by a decoding stream is allocated with malloc and
// belongs to the holder of the datum, who frees it with free() or by routing
// the datum on a stream in freeing mode.
struct datum {
    char* dptr;
    int dsize;
};

#endif
