#ifndef CV_CONFIG_CONFIGSTRINGCONTAINER_H
#define CV_CONFIG_CONFIGSTRINGCONTAINER_H

#include "sdo/Context.h"
#include "util/Vector.h"
#include "util/string.h"

// The keyword texts of a configuration as they were read: the statements
// ("KEY = value") and the expressions, each as a list of keys and a list of
// values of the same length, entry i of one belonging to entry i of the
// other. It travels as a context (type CV_ConfigStringContainerType) with
// the four lists as fields; a vector of containers routes each in place.
class ConfigStringContainer : public Context {
public:
    ConfigStringContainer() = default;
    // Copies the texts; the copy has references of its own (none).
    ConfigStringContainer(const ConfigStringContainer& other);
    ConfigStringContainer& operator=(const ConfigStringContainer& other);

    CV_Type sub_type() const override { return CV_ConfigStringContainerType; }
    const char* type_name() const override { return "ConfigStringContainer"; }
    // Decoding refuses a container whose keys and values do not pair up.
    int route(CvStream& stream) override;
    int encode(CvStream& stream) override;
    Element* fetch(CV_Specification id) override;
    using Context::fetch;
    int do_insert(CV_Specification id, Element* element) override;

    void addStatement(const string& key, const string& value);
    void addExpression(const string& key, const string& value);
    // True when both containers hold the same texts in the same order.
    bool operator==(const ConfigStringContainer& other) const;

    Vector<string> statementKeys{0, 5};
    Vector<string> statementValues{0, 5};
    Vector<string> exprKeys{0, 5};
    Vector<string> exprValues{0, 5};
};

// A container in a vector's stream form: its element form, routed in place
// (the received type code must be the container's).
int routeVectorElement(CvStream& s, ConfigStringContainer& container);

#endif
