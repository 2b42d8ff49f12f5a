/*
 * Adds a job step's own fields to the stream form, lookup and insertion that Step provides. Each
 * field is identified by a specification number: encode sends the fields by number, fetch supplies
 * the value for a number, and do_insert stores a received one. Numbers and names not handled here
 * are passed on to Step. The step variables are an object of their own and are decoded in place
 * rather than inserted.
 */
#include "job/JobStep.h"

#include "sdo/CvStream.h"

int JobStep::encode(CvStream& stream) {
    // Step's part goes first, and the first field that fails stops the rest.
    return Step::encode(stream) && route_variable(stream, CV_VarJobStepName) &&
           route_variable(stream, CV_VarJobStepNumber) && route_variable(stream, CV_VarJobStepExecutable) &&
           route_variable(stream, CV_VarJobStepArguments) && route_variable(stream, CV_VarJobStepStepVars);
}

int JobStep::decode(CV_Specification id, CvStream& stream) {
    if (id != CV_VarJobStepStepVars) return Step::decode(id, stream);
    // Decoding is pointed at the step's existing variables, so the received values land in them
    // and do_insert has no case for this number.
    Element* into = &stepVars();
    return Element::route_decode(stream, into);
}

Element* JobStep::fetch(CV_Specification id) {
    switch (id) {
    case CV_VarJobStepName: return Element::allocate_string(_name);
    case CV_VarJobStepNumber: return Element::allocate_int(_number);
    case CV_VarJobStepExecutable: return Element::allocate_string(_executable);
    case CV_VarJobStepArguments: return Element::allocate_string(_arguments);
    // This is the step's own object, while the cases above allocate a new element.
    case CV_VarJobStepStepVars: return &stepVars();
    default: return Step::fetch(id);
    }
}

Element* JobStep::fetch(const char* name) {
    if (!name) return nullptr;
    // Names are compared without regard to case; Class and Group are read from the step variables.
    if (stricmp(name, "StepName") == 0) return Element::allocate_string(_name);
    if (stricmp(name, "Class") == 0) return Element::allocate_string(stepVars().jobClass);
    if (stricmp(name, "Group") == 0) return Element::allocate_string(stepVars().group);
    return Step::fetch(name);
}

int JobStep::do_insert(CV_Specification id, Element* element) {
    if (!element) return 0;
    switch (id) {
    case CV_VarJobStepName:
        if (element->type() != CV_StringType) return 0;
        element->to_string(_name);
        return 1;
    case CV_VarJobStepNumber: return element->to_int(_number);
    case CV_VarJobStepExecutable:
        if (element->type() != CV_StringType) return 0;
        element->to_string(_executable);
        return 1;
    case CV_VarJobStepArguments:
        if (element->type() != CV_StringType) return 0;
        element->to_string(_arguments);
        return 1;
    default: return Step::do_insert(id, element);
    }
}
