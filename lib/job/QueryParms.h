#ifndef CV_JOB_QUERYPARMS_H
#define CV_JOB_QUERYPARMS_H

#include "job/CmdParms.h"
#include "sdo/CvFieldIds.h"

// Bits of a query's flag word.
enum QueryFlags {
    QUERY_ALL = 0x1,
    QUERY_USER = 0x8,
    QUERY_GROUP = 0x10,
    QUERY_CLASS = 0x20,
    QUERY_HOST = 0x40,
    QUERY_RESERVATION_ID = 0x800,
    QUERY_QZ_JOB = 0x2000,
    QUERY_QZ_MIDPLANE = 0x4000,
    QUERY_QZ_BLOCK = 0x8000,
    QUERY_TOP_DOG = 0x10000,
    QUERY_MEDIUM = 0x40000,
    QUERY_ENERGY = 0x100000,
    QUERY_QZ_DRAINLIST = 0x400000,
};

// Bits of a query's options word.
enum QueryOptType {
    NO_OPTIONS = 0,
    QUERY_DASH_S = 1,
};

// The one parameter record of every query: what to select, by flags and by
// name lists, and which fields to answer.
class QueryParms : public CmdParms {
public:
    explicit QueryParms(CmdType kind);

    // The stream form: the requesting user's name, the flag word, the data
    // filter, the options word, the name lists (string arrays) and the field
    // list (a string array of decimal identifiers). An absent list is empty.
    CV_Type sub_type() const override { return CV_QueryParmsType; }
    const char* type_name() const override { return "QueryParms"; }
    int encode(CvStream& stream) override;
    Element* fetch(CV_Specification id) override;
    using Context::fetch;
    int do_insert(CV_Specification id, Element* element) override;

    int getFlag() const { return flags; }
    void setFlag(int f) { flags = f; }
    int getDataFilter() const { return data_filter; }
    void setDataFilter(int f) { data_filter = f; }
    int getOptions() const { return options; }
    void setOptions(int o) { options = o; }
    // A request for every object (QUERY_ALL) or for the named hosts
    // (QUERY_HOST, a null-terminated list); -1 for any other flag or a
    // missing list.
    int selectHosts(int flag, char** list, int filter);

    Vector<string> class_list;
    Vector<string> group_list;
    Vector<string> host_list;
    Vector<string> job_list;
    Vector<string> step_list;
    Vector<string> user_list;
    Vector<string> proc_list;
    Vector<string> reservation_list;
    Vector<string> block_list;
    Vector<string> midplane_list;
    Vector<string> etag_list;
    // The fields the answer carries; empty for whole objects.
    Vector<CV_Specification> field_list;

private:
    Vector<string>* listOf(CV_Specification id);

    int flags = 0;
    int data_filter = -1;
    int options = 0;
};

#endif
