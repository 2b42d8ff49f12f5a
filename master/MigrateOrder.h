#ifndef MASTER_MIGRATEORDER_H
#define MASTER_MIGRATEORDER_H

#include <string>
#include <vector>

#include "process/CommandTable.h"
#include "process/InboundTransAction.h"

class MigrateUpdateData;

// MigrateOrderCmd (238) from a schedd of the cluster: start or resume a
// step's migration with the checkpoint product's tools, run as the job's
// user on a thread of their own, or abort the migration tool that runs.
// The tool's messages and its end go to the requesting schedd as migration
// updates; nothing is answered.
class MigrateOrderIn : public InboundTransAction {
public:
    MigrateOrderIn(CvStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    void do_command() override;
};

// MigrateUpdateCmd (239) to the master: a verify asks whether a migration
// tool of the step runs here (answered 1 or 0); every other update is
// answered 1 and changes nothing.
class MigrateUpdateIn : public InboundTransAction {
public:
    MigrateUpdateIn(CvStream& s, Machine* peer) : InboundTransAction(s, peer) {}
    void do_command() override;
};

// The migration tool's standard output, read in pieces of any size: the
// text before the status marker is the tool's messages; from the marker
// on (without its first character) it is the tool's status. A marker split
// between two pieces is found: a piece's end that may begin the marker is
// held back until the next piece, so no message carries part of it.
class MigrationToolOutput {
public:
    static constexpr const char* kMarker = "$$cv_kesto-migrate:";

    // Takes the next piece; `messages` gets the text of messages it ends.
    void feed(const char* data, size_t n, std::vector<std::string>& messages);
    // The output ended: what was held back is a message.
    void finish(std::vector<std::string>& messages);
    bool marked() const { return marked_; }
    const std::string& status() const { return status_; }

private:
    bool marked_ = false;
    std::string held_;
    std::string status_;
};

// The final update of a migration tool's start run, from its status text
// (`marked` when the marker was seen), its wait status and its standard
// error, for a step leaving `from_hosts` machines: the event, the return
// code, the per-machine results and the texts appended to the message.
// `invalid_status` is set when the status cannot be read whole.
void decideMigrationEnd(MigrateUpdateData& update, bool marked, const std::string& status, int wait_status,
                        const std::string& err_text, int from_hosts, bool& invalid_status);

// Enters the migration order and update in the master's command table.
void enterMigrateCommands(CommandTable& table);

#endif
