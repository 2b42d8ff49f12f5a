#ifndef CM_RECONFIG_H
#define CM_RECONFIG_H

// The rescan rule of a reconfiguration: steps that a limit held back are
// looked at again when the limit was finite and is now unlimited, or was
// raised or lowered to a value that the current count stays below.
bool limit_change_needs_rescan(int old_limit, int new_limit, int count);

#endif
