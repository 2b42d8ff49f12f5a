#ifndef CV_JOB_MACHINESTATUSSET_H
#define CV_JOB_MACHINESTATUSSET_H

#include "sdo/AttributedSetX.h"
#include "config/Machine.h"
#include "job/Status.h"

// The machines of a step (or of a cluster attribute), each with its Status
// within it: AttributedSetX<CvMachine, Status> with its stream form. On the
// stream: CV_VarAttributedListLocate (the locate flag the stream's
// routeListLocate chooses), then CV_VarAttributedListRefreshRoute (the
// stream's refreshRoute: how the receiver merges), then
// CV_VarAttributedListItems: for each machine its key (a string element),
// the machine and its Status, ended by the string element ".end of
// attributed list.". The fast form sends the flag and the mode as plain
// ints and each machine's type after its key. With locate 1 a received
// machine is the one the process knows by that name (a new one when it
// knows none); with 0 a new machine is made from the key.
class MachineStatusSet : public AttributedSetX<Machine, Status> {
public:
    enum refresh_values { CLEAR_LIST = 0, UPDATE_OR_APPEND = 1, UPDATE_ONLY = 2 };
    static constexpr const char* END_MARKER = ".end of attributed list.";

    CV_Type sub_type() const override { return CV_MachineStatusSetType; }
    const char* type_name() const override { return "MachineStatusSet"; }
    // Reading keeps the stream's refresh mode as it was before the set.
    int route(CvStream& stream) override;
    int encode(CvStream& stream) override;
    int decode(CV_Specification id, CvStream& stream) override;
    // The fast form; fails on a stream that neither encodes nor decodes.
    int routeFastPath(CvStream& stream) override;
    // Reading the fast form leaves the received mode on the stream.
    int decodeFastPath(CvStream& stream);
    int do_insert(CV_Specification id, Element* element) override;
    Element* fetch(CV_Specification id) override;
    using Context::fetch;

    void setLocate(int on) { locate = on; }
    int getLocate() const { return locate; }
    // The Status the set holds for the machine of that name, or null.
    Status* statusOf(const char* machine_name);

private:
    int decodeItems(CvStream& stream, bool fast);
    int decodeEntry(CvStream& stream, const string& name, bool fast);
    void takeMode(CvStream& stream, int mode);
    Machine* machineNamed(const string& name);
    Status* statusFor(Machine& m);
};

#endif
