#ifndef CM_QUERYCLUSTERS_H
#define CM_QUERYCLUSTERS_H

#include <vector>

#include "inbound/UserCommand.h"

class CvMachine;
class cmMachine;

// The central manager's side of the cluster query (QueryClustersCmd 18):
// decodes one QueryParms (a request that cannot be read counts as one
// with no flag), names this daemon's machine the cluster's serving central
// manager, consolidates the cluster's machine totals and answers the
// cluster record (QUERY_ALL) or its energy coefficients (QUERY_ENERGY),
// then the ending integer.
//
// It keeps the process-wide control for its whole run: the consolidated
// figures on the local cluster record are the cluster query's alone.
// Each machine is read under its own read lock, so the totals never count
// a machine half way through an update.
class QueryClusters : public UserCommand {
public:
    QueryClusters(CvStream& s, Machine* peer) : UserCommand(s, peer) {}
    ~QueryClusters() override;

    void do_command() override;

    // Route the local cluster record, or its energy coefficients, on the
    // transaction's stream. 1, or 0 after logging a failed route.
    static int send_status_all(cmMachine*, void* transaction);
    static int send_energy_coeffs(cmMachine*, void* transaction);

private:
    void consolidate();

    std::vector<CvMachine*> unavailable;
};

#endif
