#ifndef CV_SDO_CONTEXT_H
#define CV_SDO_CONTEXT_H

#include "util/CallSite.h"

#include "sdo/CvFieldIds.h"
#include "sdo/Element.h"
#include "thread/RefCount.h"
#include "thread/Semaphore.h"
#include "util/Vector.h"

class NameRef;

// An element with fields and a reference count: steps, jobs,
// machines, reservations, configuration stanzas, element lists and parameter
// records. A context lives as long as somebody holds a reference; it is
// never freed through deallocate().
class Context : public Element {
public:
    Context();
    ~Context() override = default;

    CV_Type type() const override { return CV_ContextType; }
    CV_Type sub_type() const override { return CV_ContextType; }
    const char* type_name() const override { return "Context"; }
    void deallocate() override {}
    void clear() override {}
    // The stream form: the type code (sub_type()), the fields that encode()
    // writes, then CV_VarEndOfContext. Decoding hands each received field
    // identifier to decode() until the end marker.
    int route(CvStream& stream) override;

    // Writes the fields, each as its identifier followed by its value in
    // element form (route_variable); a context without fields writes none.
    virtual int encode(CvStream& stream);
    // Reads the value of field `id` in element form. The default reads any
    // element and hands it to insert(); a field that insert() refuses fails
    // the decode.
    virtual int decode(CV_Specification id, CvStream& stream);
    // The value of a field as a new element the caller gives up, or null.
    virtual Element* fetch(CV_Specification id);
    // The field of that identifier name (specification_name), or null.
    virtual Element* fetch(const char* name);
    // Stores `element` under `id` and gives the element up, whether or not
    // it was stored; answers what do_insert answered.
    virtual int insert(CV_Specification id, Element* element);
    virtual int do_insert(CV_Specification id, Element* element);
    virtual int verify_content() { return 1; }
    virtual void do_init() {}
    virtual int routeFastPath(CvStream&) { return 1; }
    virtual Element* fetch_reference(NameRef*) { return nullptr; }

    // References, counted without logging. The last release deletes the
    // context.
    virtual int get_ref(const char* label);
    virtual int rel_ref(const char* label);
    virtual int display_ref() { return refs.value(); }

    // Writes field `id`: its identifier, then the element fetch() gives for
    // it, which is released afterwards. Logs the write, naming `caller` (the
    // writing function). Answers 1, or 0 when there is no such field or the
    // write fails.
    int route_variable(CvStream& stream, CV_Specification id,
                       CallSite caller = CallSite::current());

    // A new context of `type` from context_factory(), or null.
    static Context* allocate_context(CV_Type type);

    virtual void contextLock(CvStream*) {}
    virtual void contextReadLock(CvStream*) {}
    virtual void contextUnLock(CvStream*) {}

protected:
    RefCount refs;
};

#endif
