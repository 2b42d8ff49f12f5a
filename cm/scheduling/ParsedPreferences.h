#ifndef CM_PARSEDPREFERENCES_H
#define CM_PARSEDPREFERENCES_H

#include "NodeSelectionRules.h"
#include "config/Expression.h"
#include "job/Node.h"
#include "machines/cmMachine.h"
#include "steps/cmStep.h"

// The PREFERENCES text of the step's first node, parsed once for a walk.
// A text whose parentheses close more than they open would end the
// statement early and splice clauses of its own: it is not parsed, and
// every machine's preference is then undetermined.
class ParsedPreferences {
public:
    explicit ParsedPreferences(cmStep* step) {
        if (!scheduling::has_preferences_text(step)) return;
        text = step->firstNode()->preferences();
        if (!balanced(text)) return;
        string statement = "PREFERENCES = (";
        statement += text;
        statement += ")";
        expr = scan(statement.data());
    }
    ~ParsedPreferences() {
        if (expr) free_expr(expr);
    }
    ParsedPreferences(const ParsedPreferences&) = delete;
    ParsedPreferences& operator=(const ParsedPreferences&) = delete;

    bool present() const { return text.length() > 0; }
    const string& body() const { return text; }
    // 1 met, 0 not met, -1 not to be determined yet.
    int evaluate(cmMachine* m, cmStep* step) const {
        int value = 0;
        if (!expr || evaluate_bool(expr, &value, m, step) < 0) return -1;
        return value ? 1 : 0;
    }

private:
    static bool balanced(const string& s) {
        int depth = 0;
        bool quoted = false;
        for (const char* p = s.data(); *p; ++p) {
            if (*p == '"') quoted = !quoted;
            if (quoted) continue;
            if (*p == '(') ++depth;
            if (*p == ')' && --depth < 0) return false;
        }
        return depth == 0 && !quoted;
    }
    string text;
    EXPR* expr = nullptr;
};

#endif
