// What the folders below the daemon reach of the daemon object: each
// folder's state, which the central manager object holds.
#include "cm.h"
#include "base/DaemonName.h"

NegotiatorClock* base::negotiatorClock() { return cm::thecm; }

const char* base::daemonName(const char* none) { return cm::thecm ? cm::thecm->myName() : none; }

FairShareState* fairshare::state() { return cm::thecm; }

StepsState* steps::state() { return cm::thecm; }

WorkerPool* base::workerPool() { return cm::thecm; }

ReservationsState* reservations::state() { return cm::thecm; }

SchedulingState* scheduling::state() { return cm::thecm; }

RecordsState* records::state() { return cm::thecm; }

MachinesState* machines::state() { return cm::thecm; }
