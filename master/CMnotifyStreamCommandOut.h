#ifndef MASTER_CMNOTIFYSTREAMCOMMANDOUT_H
#define MASTER_CMNOTIFYSTREAMCOMMANDOUT_H

#include <memory>

#include "fwork/OutboundTransAction.h"
#include "util/string.h"

class NoticeBatch;

// CMnotifyCmd (67) from this master to another master or to a local daemon:
// one XDR string, the central manager's host name, and no reply. Tried at
// most twice, and not again once the master shuts down.
class CMnotifyStreamCommandOut : public OutboundTransAction {
public:
    explicit CMnotifyStreamCommandOut(const string& central_manager);
    void do_command() override;
    int reInit(int attempts) override;

    const string& centralManager() const { return central_manager; }

private:
    int retries_left = 1;
    string central_manager;
};

// The same notice as one of a batch whose sender waits for the receivers'
// versions: each attempt reports the version it learnt, and the end of the
// notice, delivered or dropped, is counted once (when it is destroyed).
class CMnotifyVersionOut : public CMnotifyStreamCommandOut {
public:
    CMnotifyVersionOut(const string& central_manager, std::shared_ptr<NoticeBatch> batch);
    ~CMnotifyVersionOut() override;
    void do_command() override;

private:
    std::shared_ptr<NoticeBatch> batch_;
};

#endif
