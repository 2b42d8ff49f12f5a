#ifndef CV_JOB_CMDPARMS_H
#define CV_JOB_CMDPARMS_H

#include "sdo/Context.h"
#include "util/Vector.h"
#include "util/string.h"

// Where a command's parameters come from.
enum CmdType {
    CMD_FROM_USER = 0,
    CMD_FROM_CM = 1,
    CMD_FROM_SCHEDD = 2,
    CMD_FROM_STARTD = 3,
};

// The parameter record a command sends: the base of every command's own
// parameters. It owns the parameters of the request it was forwarded for.
class CmdParms : public Context {
public:
    explicit CmdParms(CmdType kind) : cmd_type(kind), values(0, 5) {}
    ~CmdParms() override;

    CmdType cmdType() const { return cmd_type; }
    const string& getName() const { return name; }
    void setName(const string& user) { name = user; }
    Vector<unsigned int>& getValues() { return values; }

    // Null for a request straight from a command.
    Element* getRemoteCmdParms() const { return remote_cmd_parms; }
    // Takes ownership of `parms`; frees the parameters held before.
    void setRemoteCmdParms(Element* parms);

private:
    CmdType cmd_type;
    Vector<unsigned int> values;
    string name;
    Element* remote_cmd_parms = nullptr;
};

#endif
