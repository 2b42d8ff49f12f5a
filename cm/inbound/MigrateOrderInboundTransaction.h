#ifndef CM_MIGRATEORDERINBOUNDTRANSACTION_H
#define CM_MIGRATEORDERINBOUNDTRANSACTION_H

#include "InboundScheddTransAction.h"

// MigrateOrderCmd (238) from the step's schedd: a running step takes the
// order's host lists and reservation and waits on the migrating queue for
// the next dispatching cycle, which is woken. A step that is not running,
// or migrates already, is not filed and its schedd gets the failed end of
// the migration with the reason. An order that cannot be read, names a
// step that is not known, or comes from a machine that is not the step's
// schedd changes nothing and is logged. Nothing is answered.
class CmMigrateOrderInboundTransaction : public InboundScheddTransAction {
public:
    using InboundScheddTransAction::InboundScheddTransAction;
    void do_command() override;
};

#endif
