#include "job/CvModifyParms.h"

#include "util/Printer.h"
#include "sdo/ArrayElement.h"
#include "sdo/CvStream.h"

CvModifyParms::CvModifyParms(CmdType kind) : CmdParms(kind) {}

CvModifyParms::~CvModifyParms() {
    for (Element* e : values_) discard_new_element(e);
}

int CvModifyParms::encode(CvStream& stream) {
    if (!route_variable(stream, CV_VarCmdParmsName) || !route_variable(stream, CV_VarModifyParmsOpList)) return 0;
    for (Element* e : values_) {
        int code = CV_VarModifyParmsValue;
        if (!stream.route(code) || !e->route(stream)) return 0;
    }
    return route_variable(stream, CV_VarModifyParmsStepList);
}

// Each value field adds one value, in the order received.
int CvModifyParms::decode(CV_Specification id, CvStream& stream) {
    if (id != CV_VarModifyParmsValue) return Context::decode(id, stream);
    Element* value = nullptr;
    if (!Element::route_decode(stream, value)) return 0;
    if (dynamic_cast<Context*>(value)) {
        dprintfx(D_ALWAYS, "%s: a modify request's value may not be a record.\n", dprintf_command());
        discard_new_element(value);
        return 0;
    }
    values_.push_back(value);
    return 1;
}

Element* CvModifyParms::fetch(CV_Specification id) {
    switch (id) {
        case CV_VarCmdParmsName: return Element::allocate_string(getName());
        case CV_VarModifyParmsOpList: return Element::allocate_array(CV_IntegerType, op_list);
        case CV_VarModifyParmsStepList: return Element::allocate_array(CV_StringType, step_list);
        default: return nullptr;
    }
}

int CvModifyParms::do_insert(CV_Specification id, Element* e) {
    if (!e) return 0;
    switch (id) {
        case CV_VarCmdParmsName: {
            string name;
            e->to_string(name);
            setName(name);
            return 1;
        }
        case CV_VarModifyParmsOpList: {
            auto* array = dynamic_cast<ArrayElement*>(e);
            if (!array || array->element_type() != CV_IntegerType) return 0;
            op_list = array->getInts();
            return 1;
        }
        case CV_VarModifyParmsStepList: return e->to_vector(step_list);
        default: return 0;
    }
}
