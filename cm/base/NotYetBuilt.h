#ifndef CM_NOTYETBUILT_H
#define CM_NOTYETBUILT_H

// A service of the central manager whose subsystem is not in this build yet
// says so the first time it is asked, and then answers its failure value
// quietly. Each service names itself with a flag of its own.
struct NotYetBuilt {
    const char* service;
    bool logged = false;
};

// Logs "<service>: not available in this build." once per flag; safe from
// any thread.
void note_not_yet_built(NotYetBuilt& service);

#endif
