#ifndef CM_CMCONTEXT_H
#define CM_CMCONTEXT_H

#include "sdo/Context.h"

// Base of the records that live only inside the central manager (the reject
// records of the reject queue): a context with no fields, which never
// travels on a stream. Fetching any field gives null, and an inserted
// element is given up without being stored (the Context defaults).
class cmContext : public Context {
public:
    ~cmContext() override = default;

    const char* type_name() const override { return "cmContext"; }
    // Nothing of it can be written.
    int encode(CvStream&) override { return 0; }
};

#endif
