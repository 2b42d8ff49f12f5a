#ifndef CM_STANZAS_H
#define CM_STANZAS_H

#include "config/CvConfig.h"

// The records of the central manager take their limits from the stanza of
// their own name, else from the "default" stanza of the type. Both answer
// the stanza with a reference (released by the caller), or null when
// neither exists.
CvConfig* find_stanza_or_default(const char* name, CV_Type type);
CvConfig* find_substanza_or_default(CvConfig* stanza, const char* name, CV_Type type);

// Logs `message` (category 1) and stops the daemon through the fatal-error
// routine: a configuration without a "default" stanza is a broken invariant.
[[noreturn]] void stanza_missing(const char* message);

#endif
