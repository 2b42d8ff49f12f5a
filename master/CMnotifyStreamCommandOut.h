#ifndef MASTER_CMNOTIFYSTREAMCOMMANDOUT_H
#define MASTER_CMNOTIFYSTREAMCOMMANDOUT_H

#include <memory>

#include "config/OutboundTransAction.h"
#include "fwork/AllCommands.h"
#include "util/string.h"

class NoticeBatch;

// A notice naming an active manager, from this master to another master or
// to a local daemon: one XDR string, the manager's host name, and no reply.
// Tried at most twice, and not again once the master shuts down. A notice of
// a batch whose sender waits for the receivers' versions reports the version
// each attempt learnt, and its end, delivered or dropped, is counted once
// (when it is destroyed).
class ManagerNoticeOut : public OutboundTransAction {
public:
    ~ManagerNoticeOut() override;
    void do_command() override;
    int reInit(int attempts) override;

    const string& manager() const { return manager_; }

protected:
    ManagerNoticeOut(AllCommands code, const string& manager, const char* cannot_send,
                     std::shared_ptr<NoticeBatch> batch);

private:
    int retries_left = 1;
    string manager_;
    const char* cannot_send_;
    std::shared_ptr<NoticeBatch> batch_;
};

// CMnotifyCmd (67): the central manager.
class CMnotifyStreamCommandOut : public ManagerNoticeOut {
public:
    explicit CMnotifyStreamCommandOut(const string& central_manager, std::shared_ptr<NoticeBatch> batch = nullptr);
    const string& centralManager() const { return manager(); }
};

// RESDnotifyCmd (193): the resource manager.
class RESDnotifyStreamCommandOut : public ManagerNoticeOut {
public:
    explicit RESDnotifyStreamCommandOut(const string& resource_manager, std::shared_ptr<NoticeBatch> batch = nullptr);
};

// RegMgrNotifyCmd (189): the region manager.
class RegMgrnotifyStreamCommandOut : public ManagerNoticeOut {
public:
    explicit RegMgrnotifyStreamCommandOut(const string& region_manager);
};

#endif
