/*
 * Copies, compares and streams four string lists that form two key/value pairings. Each list has
 * its own field id: encode routes the ids in the order of one table, while fetch and do_insert map
 * the same ids to the vectors, so a further list needs an entry in all three as well as in the
 * copy, the comparison and the pairing check. The add methods lengthen both lists of a pair
 * together, and route tests that rule after decoding, because keys and values arrive as separate
 * fields.
 */
#include "config/ConfigStringContainer.h"

#include "sdo/CvStream.h"
#include "util/Printer.h"

namespace {

const CV_Specification fields[] = {
    CV_VarConfigStringContainerVecStatementKey,
    CV_VarConfigStringContainerVecStatementValue,
    CV_VarConfigStringContainerVecExprKey,
    CV_VarConfigStringContainerVecExprValue,
};

bool sameTexts(const Vector<string>& a, const Vector<string>& b) {
    // Equal lengths let the loop index b by a's range; two empty lists compare equal.
    if (a.size() != b.size()) return false;
    for (int i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace

// Context is default-constructed rather than copied, and the lists start from their default
// initializers, so the assignment has complete objects to fill.
ConfigStringContainer::ConfigStringContainer(const ConfigStringContainer& other) : Context() { *this = other; }

ConfigStringContainer& ConfigStringContainer::operator=(const ConfigStringContainer& other) {
    if (this == &other) return *this;
    statementKeys = other.statementKeys;
    statementValues = other.statementValues;
    exprKeys = other.exprKeys;
    exprValues = other.exprValues;
    return *this;
}

int ConfigStringContainer::route(CvStream& stream) {
    if (!Context::route(stream)) return 0;
    if (!stream.decoding()) return 1;
    // Three statement keys with two values fail here, and the call answers 0 although
    // Context::route succeeded. The uneven lists stay in the object, so a caller must not use it
    // after a 0.
    if (statementKeys.size() == statementValues.size() && exprKeys.size() == exprValues.size()) return 1;
    dprintfx(D_ALWAYS,
             "%s: received configuration texts with %d statement keys for %d values and %d expression keys for %d "
             "values.\n",
             dprintf_command(), statementKeys.size(), statementValues.size(), exprKeys.size(), exprValues.size());
    return 0;
}

int ConfigStringContainer::encode(CvStream& stream) {
    // The first field that fails ends the encoding, with the earlier ones already routed.
    for (CV_Specification id : fields)
        if (!route_variable(stream, id)) return 0;
    return 1;
}

Element* ConfigStringContainer::fetch(CV_Specification id) {
    switch (id) {
        case CV_VarConfigStringContainerVecStatementKey: return Element::allocate_array(CV_StringType, statementKeys);
        case CV_VarConfigStringContainerVecStatementValue:
            return Element::allocate_array(CV_StringType, statementValues);
        case CV_VarConfigStringContainerVecExprKey: return Element::allocate_array(CV_StringType, exprKeys);
        case CV_VarConfigStringContainerVecExprValue: return Element::allocate_array(CV_StringType, exprValues);
        default: return nullptr;
    }
}

int ConfigStringContainer::do_insert(CV_Specification id, Element* element) {
    // A null element and an unknown id both answer 0 and leave the lists as they were.
    if (!element) return 0;
    switch (id) {
        case CV_VarConfigStringContainerVecStatementKey: return element->to_vector(statementKeys);
        case CV_VarConfigStringContainerVecStatementValue: return element->to_vector(statementValues);
        case CV_VarConfigStringContainerVecExprKey: return element->to_vector(exprKeys);
        case CV_VarConfigStringContainerVecExprValue: return element->to_vector(exprValues);
        default: return 0;
    }
}

void ConfigStringContainer::addStatement(const string& key, const string& value) {
    statementKeys.insert(key);
    statementValues.insert(value);
}

void ConfigStringContainer::addExpression(const string& key, const string& value) {
    exprKeys.insert(key);
    exprValues.insert(value);
}

bool ConfigStringContainer::operator==(const ConfigStringContainer& other) const {
    return sameTexts(statementKeys, other.statementKeys) && sameTexts(statementValues, other.statementValues) &&
           sameTexts(exprKeys, other.exprKeys) && sameTexts(exprValues, other.exprValues);
}

int routeVectorElement(CvStream& s, ConfigStringContainer& container) {
    if (!s.decoding()) return s.route(container);
    Element* target = &container;
    return Element::route_decode(s, target);
}
