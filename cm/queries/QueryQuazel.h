#ifndef CM_QUERYQUAZEL_H
#define CM_QUERYQUAZEL_H

#include "inbound/UserCommand.h"

// The central manager's side of the Quazel status query (QueryQzCmd 150):
// decodes one QueryParms and answers with two records and no ending
// integer: an int (1 when the Quazel machine follows, 0 on failure), then
// the machine or nothing. A cluster without Quazel support, or whose
// Quazel system is not active, is answered 0 for every request kind.
class QueryQuazel : public UserCommand {
public:
    QueryQuazel(CvStream& s, Machine* peer) : UserCommand(s, peer) {}

    void do_command() override;

private:
    void answer_failure();
};

#endif
