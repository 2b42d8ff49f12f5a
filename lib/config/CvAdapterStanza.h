/*
 * Declares the adapter keywords once, as a macro list, and derives from it the enum that indexes
 * the stored values. init_default fills those values from keyword_table, and the getters read them
 * back by index.
 */
#ifndef CV_CONFIG_CVADAPTERSTANZA_H
#define CV_CONFIG_CVADAPTERSTANZA_H

#include "config/CvConfig.h"

// Each row holds name, kind, default text and choices. A row added here reaches both the enum and
// the table, in the same position.
#define CV_ADAPTER_KEYWORDS(X) \
    X(ADAPTER_TYPE, KW_STRING, "", nullptr) \
    X(NETWORK_TYPE, KW_STRING, "ethernet", nullptr) \
    X(INTERFACE_NAME, KW_STRING, "", nullptr) \
    X(INTERFACE_ADDRESS, KW_STRING, "", nullptr)

// A network adapter as the configuration describes it; machines name theirs in ADAPTER_STANZAS.
class CvAdapterStanza : public CvConfig {
public:
    enum Keyword {
#define X(name, kind, def, choices) K_##name,
        CV_ADAPTER_KEYWORDS(X)
#undef X
        K_COUNT
    };

    CV_Type sub_type() const override { return CV_AdapterType; }
    const char* type_name() const override { return "CvAdapterStanza"; }
    void init_default() override { values.init_defaults(keyword_table()); }
    static const KeywordTable& keyword_table();

    const string& get_adapter_type() const { return values.text(K_ADAPTER_TYPE); }
    const string& get_network_type() const { return values.text(K_NETWORK_TYPE); }
    const string& get_interface_name() const { return values.text(K_INTERFACE_NAME); }
    const string& get_interface_address() const { return values.text(K_INTERFACE_ADDRESS); }
};

#endif
