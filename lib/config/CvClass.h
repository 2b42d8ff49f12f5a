/*
 * Declares the job class keywords as one macro list and gives typed access to their values. The
 * list is expanded into the Keyword enum here and into the specification table in the source file,
 * so an enum value is also the row number in that table. init_default loads the table's defaults
 * into the inherited values, and each getter then reads one entry through the accessor that suits
 * its kind.
 */
#ifndef CV_CONFIG_CVCLASS_H
#define CV_CONFIG_CVCLASS_H

#include "config/CvConfig.h"

// The kind in a row and the accessor in its getter must agree: KW_INT, KW_LIMIT and KW_BOOL rows
// are read with number, KW_STRING with text and KW_LIST with list. Changing a kind therefore means
// changing the getter too.
#define CV_CLASS_KEYWORDS(X) \
    X(PRIORITY, KW_INT, "0", nullptr) \
    X(MAX_JOBS_RUNNING, KW_LIMIT, "-1", nullptr) \
    X(MAX_TOTAL_TASKS, KW_LIMIT, "-1", nullptr) \
    X(MAX_TOP_DOGS, KW_LIMIT, "-1", nullptr) \
    X(MAX_NODE, KW_LIMIT, "-1", nullptr) \
    X(MASTER_NODE_REQUIREMENT, KW_BOOL, "false", nullptr) \
    X(NICE, KW_INT, "0", nullptr) \
    X(ALLOW_SCALE_ACROSS_JOBS, KW_BOOL, "false", nullptr) \
    X(CLASS_COMMENT, KW_STRING, "", nullptr) \
    X(CKPT_DIR, KW_STRING, "", nullptr) \
    X(ADMIN, KW_LIST, "", nullptr) \
    X(INCLUDE_USERS, KW_LIST, "", nullptr) \
    X(EXCLUDE_USERS, KW_LIST, "", nullptr) \
    X(INCLUDE_GROUPS, KW_LIST, "", nullptr) \
    X(EXCLUDE_GROUPS, KW_LIST, "", nullptr) \
    X(PREEMPT_CLASS, KW_STRING, "", nullptr) \
    X(START_CLASS, KW_STRING, "", nullptr) \
    X(START_CLASS_EXCEPT, KW_LIST, "", nullptr) \
    X(MAX_RESOURCES, KW_STRING, "", nullptr) \
    X(MAX_NODE_RESOURCES, KW_STRING, "", nullptr)

// A job class; its "user" sub-stanzas (CvClassUser) limit one user in the class.
class CvClass : public CvConfig {
public:
    enum Keyword {
// Rows number themselves from zero: K_PRIORITY is 0, K_MAX_JOBS_RUNNING is 1, and K_COUNT ends up
// as 20, the number of rows. Inserting a row shifts those after it, so the numbers should not be
// stored or sent as lasting identifiers.
#define X(name, kind, def, choices) K_##name,
        CV_CLASS_KEYWORDS(X)
#undef X
        K_COUNT
    };

    CV_Type sub_type() const override { return CV_ClassType; }
    const char* type_name() const override { return "CvClass"; }
    void init_default() override { values.init_defaults(keyword_table()); }
    static const KeywordTable& keyword_table();

    int get_priority() const { return static_cast<int>(values.number(K_PRIORITY)); }
    int get_max_jobs_running() const { return static_cast<int>(values.number(K_MAX_JOBS_RUNNING)); }
    int get_max_total_tasks() const { return static_cast<int>(values.number(K_MAX_TOTAL_TASKS)); }
    int get_max_top_dogs() const { return static_cast<int>(values.number(K_MAX_TOP_DOGS)); }
    int get_max_node() const { return static_cast<int>(values.number(K_MAX_NODE)); }
    // A KW_BOOL keyword comes back as an int, like the numeric ones.
    int get_master_node_requirement() const { return static_cast<int>(values.number(K_MASTER_NODE_REQUIREMENT)); }
    int get_nice() const { return static_cast<int>(values.number(K_NICE)); }
    int get_allow_scale_across_jobs() const { return static_cast<int>(values.number(K_ALLOW_SCALE_ACROSS_JOBS)); }
    const string& get_class_comment() const { return values.text(K_CLASS_COMMENT); }
    const string& get_ckpt_dir() const { return values.text(K_CKPT_DIR); }
    // List getters hand out a const reference instead of a copy, so callers should not keep it
    // beyond the life of this object.
    const Vector<string>& get_admin() const { return values.list(K_ADMIN); }
    const Vector<string>& get_include_users() const { return values.list(K_INCLUDE_USERS); }
    const Vector<string>& get_exclude_users() const { return values.list(K_EXCLUDE_USERS); }
    const Vector<string>& get_include_groups() const { return values.list(K_INCLUDE_GROUPS); }
    const Vector<string>& get_exclude_groups() const { return values.list(K_EXCLUDE_GROUPS); }
    // The rule texts; the cluster holds them parsed (CvCluster::getPreemptclass).
    const string& get_preempt_class() const { return values.text(K_PREEMPT_CLASS); }
    const string& get_start_class() const { return values.text(K_START_CLASS); }
    const Vector<string>& get_start_class_except() const { return values.list(K_START_CLASS_EXCEPT); }
    // The most of each resource a task ("max_resources") or a node
    // ("max_node_resources") of the class may ask for, as name(amount) ...
    const string& get_max_resources() const { return values.text(K_MAX_RESOURCES); }
    // The amounts are returned as the unparsed text; splitting it into names and amounts is left
    // to the caller.
    const string& get_max_node_resources() const { return values.text(K_MAX_NODE_RESOURCES); }
};

#endif
