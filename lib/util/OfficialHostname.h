#ifndef CV_UTIL_OFFICIALHOSTNAME_H
#define CV_UTIL_OFFICIALHOSTNAME_H

#include "util/string.h"

// The official name of the local host: its canonical name when the resolver
// knows one, otherwise gethostname. Looked up once.
const string& official_hostname();

#endif
