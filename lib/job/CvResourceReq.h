#ifndef CV_JOB_CVRESOURCEREQ_H
#define CV_JOB_CVRESOURCEREQ_H

#include "sdo/Context.h"
#include "util/SimpleVector.h"
#include "util/string.h"

// A task's (or a step's) requirement of one consumable resource: its name
// and, per level, the amount asked for and the state of its resolution.
// The level in force is chosen with set_mpl_id.
class CvResourceReq : public Context {
public:
    enum req_state {
        REQ_NOT_RESOLVED = 0,
        REQ_RESOLVED = 1,
        REQ_NOT_ENOUGH = 2,
        REQ_NOT_DEFINED = 3,
    };

    CvResourceReq() = default;
    CvResourceReq(const string& name, unsigned long amount);

    CV_Type sub_type() const override { return CV_ResourceReqType; }
    int encode(CvStream& stream) override;
    Element* fetch(CV_Specification id) override;
    using Context::fetch;
    int do_insert(CV_Specification id, Element* element) override;

    // What a list of requirements needs of its members.
    bool enableRoute() const { return true; }
    Element* key() { return Element::allocate_string(_name); }
    bool matches(Element* key);

    const string& name() const { return _name; }
    void name(const string& n) { _name = n; }
    // The amount at the level in force.
    unsigned long amount() const;
    void amount(unsigned long a);
    // Selects the level that amount() and the state act on; a level not yet
    // known takes the amount of level 0 and starts unresolved.
    void set_mpl_id(int level);
    int mpl_id() const { return _mpl_id; }
    req_state state() const;
    void state(req_state s);
    // Puts every level back to unresolved.
    void resetStates();
    bool isFloatingResource() const { return _floating; }
    void setFloatingResource(bool floating) { _floating = floating; }

private:
    void ensureLevel(int level);

    string _name;
    SimpleVector<unsigned long> _amounts{1, 5};
    SimpleVector<req_state> _req_state{1, 5};
    int _mpl_id = 0;
    bool _floating = false;
};

#endif
