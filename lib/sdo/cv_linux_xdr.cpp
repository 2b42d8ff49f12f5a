/*
 * Forwards to xdr_int64_t, so the stream's x_op picks encoding or decoding.
 */
#include "sdo/cv_linux_xdr.h"

bool_t cv_linux_xdr_int64_t(XDR* xdrs, int64_t* value) { return xdr_int64_t(xdrs, value); }
