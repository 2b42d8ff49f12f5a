#ifndef CM_DAEMONNAME_H
#define CM_DAEMONNAME_H

namespace base {
// The running central manager's name (cm::myName); `none` when there is no
// daemon.
const char* daemonName(const char* none);
}  // namespace base

#endif
