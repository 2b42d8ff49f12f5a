#ifndef CV_SDO_CV_LINUX_XDR_H
#define CV_SDO_CV_LINUX_XDR_H

#include <cstdint>
#include <rpc/xdr.h>

// A 64-bit integer as an XDR hyper: 8 bytes, big-endian, high word first.
// Non-zero on success, 0 on failure, like the libtirpc routines.
bool_t cv_linux_xdr_int64_t(XDR* xdrs, int64_t* value);

#endif
