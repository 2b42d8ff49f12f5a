#ifndef MASTER_FAILOVERPROTOCOL_H
#define MASTER_FAILOVERPROTOCOL_H

#include "fwork/AllCommands.h"

// What differs between the three manager failovers (central manager,
// resource manager, region manager): names, codes, role bits, the daemon
// table slot, the record commands read, and the texts of the logs, mails,
// error-log entries and RAS records. One FailoverMachine runs over each.
struct FailoverProtocol {
    const char* manager;     // "central manager", for the log lines
    const char* short_name;  // "CM", "RESD", "RegMgr"
    int daemon_slot;         // the master's daemon table slot
    int primary_bit;         // MachineType bits
    int alternate_bit;

    AllCommands timeout_code;
    AllCommands notify_code;
    AllCommands heartbeat_code;
    AllCommands request_code;
    AllCommands retiring_code;

    // The record of the log directory that names the manager.
    const char* record_name;
    // Whether a notice from another master is passed on to the masters this
    // one relays to; the region manager's never is.
    bool forwards_notices;
    // Whether the recycle on a retiring notice logs its line.
    bool logs_recycle;
    // Whether the return to stand-by writes an error-log entry.
    bool error_logs_return;

    unsigned int error_log_id;
    const char* ras_event;
    const char* ras_down_text;  // "The central_manager on machine %s is down.\n"

    const char* take_over_log;  // "Alternate central manager %s will become ..."
    const char* take_over_error_log;
    const char* return_log;
    const char* return_error_log;
    const char* unable_log;
    const char* unable_error_log;
    const char* unable_mail;
    const char* recovery_mail;
    const char* returned_mail;
    const char* unreachable_mail;  // "A local Corvane daemon was unable to connect to the ... on %s.\n"
    const char* not_receiving_log;
    const char* checking_log;
    const char* switching_log;
    const char* retiring_log;
    const char* recycling_log;
    const char* mismatch_log;
    const char* active_here_log;
    const char* requests_log;
    const char* request_log;
    const char* timeout_log;
    const char* notice_log;
    const char* heartbeat_log;
    const char* manager_log;  // "CentralManager = %s\n"
    const char* primary_log;
    const char* alternate_log;
    const char* list_log;
    const char* exit_send_log;
};

// The three protocols of a master.
const FailoverProtocol& central_manager_protocol();
const FailoverProtocol& resource_manager_protocol();
const FailoverProtocol& region_manager_protocol();

#endif
