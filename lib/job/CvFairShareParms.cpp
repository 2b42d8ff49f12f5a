#include "job/CvFairShareParms.h"

#include "util/Printer.h"

namespace {

constexpr CV_Specification kFields[] = {
    CV_VarFairShareParmsOperation,
    CV_VarFairShareParmsSaveDir,
    CV_VarFairShareParmsSaveFile,
};

}  // namespace

int CvFairShareParms::encode(CvStream& stream) {
    for (CV_Specification id : kFields)
        if (!route_variable(stream, id)) return 0;
    return 1;
}

Element* CvFairShareParms::fetch(CV_Specification id) {
    switch (id) {
    case CV_VarFairShareParmsOperation: return Element::allocate_int(operation);
    case CV_VarFairShareParmsSaveDir: return Element::allocate_string(savedir);
    case CV_VarFairShareParmsSaveFile: return Element::allocate_string(savefile);
    default: return nullptr;
    }
}

int CvFairShareParms::do_insert(CV_Specification id, Element* e) {
    if (!e) return 0;
    switch (id) {
    case CV_VarFairShareParmsOperation: return e->to_int(operation);
    case CV_VarFairShareParmsSaveDir:
        e->to_string(savedir);
        return 1;
    case CV_VarFairShareParmsSaveFile:
        e->to_string(savefile);
        return 1;
    default: return 0;
    }
}

void CvFairShareParms::printData() const {
    dprintfx(D_FAIRSHARE, "FAIRSHARE: CvFairShareParms: operation=%s, savedir=%s, savefile=%s\n",
             operation == FAIR_SHARE_SAVE ? "FAIR_SHARE_SAVE" : operation == FAIR_SHARE_RESET ? "FAIR_SHARE_RESET"
                                                                                               : "UNKNOWN",
             savedir.data(), savefile.data());
}
