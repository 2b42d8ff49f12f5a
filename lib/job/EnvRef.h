#ifndef CV_JOB_ENVREF_H
#define CV_JOB_ENVREF_H

#include "sdo/Context.h"
#include "util/Vector.h"
#include "util/string.h"

// A step's environment: either an index into environments kept elsewhere,
// or (index negative) a list of "name=value" entries of its own.
class EnvRef : public Context {
public:
    EnvRef() = default;
    ~EnvRef() override;
    EnvRef(const EnvRef&) = delete;
    EnvRef& operator=(const EnvRef&) = delete;

    CV_Type sub_type() const override { return CV_EnvRefType; }
    int encode(CvStream& stream) override;
    int decode(CV_Specification id, CvStream& stream) override;
    Element* fetch(CV_Specification id) override;
    using Context::fetch;
    int do_insert(CV_Specification id, Element* element) override;

    int index() const { return _index; }
    // Null until an entry is added or a list is given.
    Vector<string>* list() const { return _list; }
    // Makes the entries the reference's own (index -1), replacing any list.
    void setEntries(const Vector<string>& entries);
    void addEntry(const string& entry);
    // Points at an environment kept elsewhere; a list of its own is freed.
    void setIndex(int index);

private:
    void freeOwnList();

    int _index = -1;
    Vector<string>* _list = nullptr;
};

#endif
