/*
 * Carries a query's selection between a live object and its stream form. encode() routes a fixed
 * series of identifiers, fetch() builds the element for one identifier, and do_insert() stores an
 * element under the same identifier, so the three must agree on each one. The name lists share one
 * path through listOf(), while the name, the flag, filter and options words and the field list
 * have cases of their own.
 */
#include "job/QueryParms.h"

#include <cstdlib>
#include <string>

#include "sdo/ArrayElement.h"

QueryParms::QueryParms(CmdType kind)
    : CmdParms(kind),
      class_list(0, 5),
      group_list(0, 5),
      host_list(0, 5),
      job_list(0, 5),
      step_list(0, 5),
      user_list(0, 5),
      proc_list(0, 5),
      reservation_list(0, 5),
      block_list(0, 5),
      midplane_list(0, 5),
      etag_list(0, 5),
      field_list(0, 5) {}

namespace {

// The order here is the order in which encode() writes the name lists. A new list needs an entry
// here and a case in listOf(): without the entry it is never routed, without the case fetch()
// answers null for it.
constexpr CV_Specification kListFields[] = {
    CV_VarQueryParmsClassList, CV_VarQueryParmsGroupList,       CV_VarQueryParmsHostList,
    CV_VarQueryParmsJobList,   CV_VarQueryParmsStepList,        CV_VarQueryParmsUserList,
    CV_VarQueryParmsProcList,  CV_VarQueryParmsReservationList, CV_VarQueryParmsBlockList,
    CV_VarQueryParmsMidplaneList, CV_VarQueryParmsETagList,
};

}  // namespace

// Null means the identifier names no list; fetch() and do_insert() rely on that to refuse unknown
// identifiers.
Vector<string>* QueryParms::listOf(CV_Specification id) {
    switch (id) {
    case CV_VarQueryParmsClassList: return &class_list;
    case CV_VarQueryParmsGroupList: return &group_list;
    case CV_VarQueryParmsHostList: return &host_list;
    case CV_VarQueryParmsJobList: return &job_list;
    case CV_VarQueryParmsStepList: return &step_list;
    case CV_VarQueryParmsUserList: return &user_list;
    case CV_VarQueryParmsProcList: return &proc_list;
    case CV_VarQueryParmsReservationList: return &reservation_list;
    case CV_VarQueryParmsBlockList: return &block_list;
    case CV_VarQueryParmsMidplaneList: return &midplane_list;
    case CV_VarQueryParmsETagList: return &etag_list;
    default: return nullptr;
    }
}

// The flag is compared as a whole word, not bit by bit: QUERY_ALL | QUERY_HOST (0x41) answers -1.
// The filter is set and the old hosts are dropped before that check, so a refused call still
// changes both and leaves only the flag word as it was.
int QueryParms::selectHosts(int flag, char** list, int filter) {
    setDataFilter(filter);
    host_list.clear();
    if (flag == QUERY_HOST) {
        if (!list) return -1;
        for (char** w = list; *w; ++w) host_list.insert(string(*w));
    } else if (flag != QUERY_ALL) {
        return -1;
    }
    setFlag(flag);
    return 0;
}

int QueryParms::encode(CvStream& stream) {
    if (!route_variable(stream, CV_VarCmdParmsName) || !route_variable(stream, CV_VarQueryParmsFlag) ||
        !route_variable(stream, CV_VarQueryParmsDataFilter) || !route_variable(stream, CV_VarQueryParmsOptions) ||
        !route_variable(stream, CV_VarQueryParmsEnumVector))
        return 0;
    for (CV_Specification id : kListFields)
        if (!route_variable(stream, id)) return 0;
    return 1;
}

Element* QueryParms::fetch(CV_Specification id) {
    switch (id) {
    case CV_VarCmdParmsName: return Element::allocate_string(getName());
    case CV_VarQueryParmsFlag: return Element::allocate_int(flags);
    case CV_VarQueryParmsDataFilter: return Element::allocate_int(data_filter);
    case CV_VarQueryParmsOptions: return Element::allocate_int(options);
    case CV_VarQueryParmsEnumVector: {
        // Identifiers travel as decimal texts, so a field numbered 12 goes out as "12" and
        // do_insert() parses it back.
        Vector<string> ids(0, 5);
        for (int i = 0; i < field_list.size(); ++i) ids.insert(string(std::to_string(field_list[i]).c_str()));
        return Element::allocate_array(CV_StringType, ids);
    }
    default:
        if (Vector<string>* list = listOf(id)) return Element::allocate_array(CV_StringType, *list);
        return nullptr;
    }
}

int QueryParms::do_insert(CV_Specification id, Element* e) {
    if (!e) return 0;
    switch (id) {
    case CV_VarCmdParmsName: {
        string name;
        e->to_string(name);
        setName(name);
        return 1;
    }
    case CV_VarQueryParmsFlag: return e->to_int(flags);
    case CV_VarQueryParmsDataFilter: return e->to_int(data_filter);
    case CV_VarQueryParmsOptions: return e->to_int(options);
    case CV_VarQueryParmsEnumVector: {
        Vector<string> ids(0, 5);
        if (!e->to_vector(ids)) return 0;
        // Emptied only once the element has proved to be an array of texts; until then the earlier
        // fields stay.
        field_list.clear();
        for (int i = 0; i < ids.size(); ++i) {
            char* end = nullptr;
            const long v = strtol(ids[i].data(), &end, 10);
            // The whole text must be a number from 0 to 2147483647: "12" is taken, "12x" stops at
            // the x and fails the insert, as does "-1".
            if (!end || *end || v < 0 || v > 0x7fffffff) return 0;
            field_list.insert(static_cast<CV_Specification>(v));
        }
        return 1;
    }
    default:
        if (Vector<string>* list = listOf(id)) return e->to_vector(*list);
        return 0;
    }
}
