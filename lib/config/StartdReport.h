#ifndef CV_CONFIG_STARTDREPORT_H
#define CV_CONFIG_STARTDREPORT_H

#include <vector>

#include "util/string.h"

class CvMachine;
class CvStream;

// The record a collector forwards for the startds it heard from: for each
// machine group its name, then the group's record (the number of machine
// reports, then each machine in its stream form), and the name "END" last.
namespace startd_report {

// The name that ends a record.
inline const char* const kEnd = "END";
// Most machine reports one group's record may hold.
constexpr int kMaxMachinesPerGroup = 1 << 20;

int encodeGroup(CvStream& stream, const string& group, const std::vector<CvMachine*>& machines);
int encodeEnd(CvStream& stream);

// Reads a group's record: each machine report is decoded into the machine
// of its name (looked up, or entered into the machine table), under that
// machine's write lock; once the lock is given back the machine checks what
// it received (verify_content). 0 when the record is malformed; machines
// decoded before the fault keep their new values.
int decodeGroupRecord(CvStream& stream);
int decodeMachineReport(CvStream& stream);

}  // namespace startd_report

#endif
