#ifndef CV_CONFIG_CONFIGCONTEXT_H
#define CV_CONFIG_CONFIGCONTEXT_H

#include "sdo/Context.h"
#include "util/string.h"

// A named context: the base of every configuration object.
class ConfigContext : public Context {
public:
    ConfigContext() = default;
    ~ConfigContext() override = default;

    int do_insert(CV_Specification, Element*) override { return 1; }
    // Stores nothing; the element is given up all the same.
    int insert(CV_Specification, Element* element) override;
    int encode(CvStream&) override { return 0; }
    Element* fetch(CV_Specification) override { return nullptr; }
    Element* fetch(const char* name) override { return Context::fetch(name); }
    Element* fetch_reference(NameRef*) override { return nullptr; }
    void do_init() override {}

    virtual int append(CV_Specification, Element*) { return 0; }
    virtual void init(const string& n) { name = n; }
    virtual int verify() { return 0; }
    // A class used as a default stanza gives its own.
    virtual void init_default();
    virtual int default_is_initialized() { return 0; }
    virtual string getMyName() { return name; }
    // A new string element holding the name.
    virtual Element* key() { return Element::allocate_string(name); }
    virtual int matches(Element*) { return 0; }
    virtual int enableRoute() { return 1; }

    string name;
};

#endif
