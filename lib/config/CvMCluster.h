#ifndef CV_CONFIG_CVMCLUSTER_H
#define CV_CONFIG_CVMCLUSTER_H

#include <vector>

#include "sdo/Context.h"
#include "sdo/ContextList.h"
#include "thread/Semaphore.h"
#include "util/string.h"

// The record of one cluster of a multicluster. The process keeps one record
// per cluster it knows, in a process-wide list that holds a reference on
// each; lookups hand the caller a reference of its own.
//
// The flags are read under the record's "cluster_cm_lock" shared and changed
// under it exclusively.
class OutboundTransAction;

class CvMCluster : public Context {
public:
    enum ClusterFlag {
        MAIN_SCALE_ACROSS_CLUSTER = 0x1,
        ALLOW_SCALE_ACROSS_JOBS = 0x2,  // a local cluster of a scale-across multicluster
        CLUSTER_UP = 0x4,
        CM_CONTACTED = 0x8,  // the first contact with its central manager was made
    };

    explicit CvMCluster(const string& name);

    CV_Type sub_type() const override { return CV_MClusterType; }
    const char* type_name() const override { return "CvMCluster"; }

    const string& name() const { return cluster_name; }

    int flagIsSet(int flag);
    // Answer 1 when the flag changed, 0 when it already was as asked.
    int setFlag(int flag);
    int clearFlag(int flag);
    int get_main_scale_across_cluster() { return flagIsSet(MAIN_SCALE_ACROSS_CLUSTER); }
    int get_allow_scale_across_jobs() { return flagIsSet(ALLOW_SCALE_ACROSS_JOBS); }

    // The hosts of the cluster's central manager (its stanza's
    // CENTRAL_MANAGER_LIST), tried in order; under "cluster_cm_lock".
    void setCentralManagers(const std::vector<string>& hosts);
    std::vector<string> centralManagers();

    // Queues `t` on the queue to the cluster's central manager, which owns
    // it from then on (MachineQueue::enQueue). queueCM refuses while the
    // cluster is not marked up; a refused transaction is released like one
    // the queue refuses. Non-zero when queued.
    int queueCM(OutboundTransAction* t);
    int forceQueueCM(OutboundTransAction* t);

    // The member operations of an element list: a record is known by its
    // name, sent as a string element.
    int enableRoute() { return 1; }
    Element* key() { return Element::allocate_string(cluster_name); }
    int matches(Element* key);

    // The known record that the key element names, with a reference for
    // the caller; null when none.
    static CvMCluster* locate(Element& key);
    // The known record of that name, with a reference for the caller; null
    // when none.
    CvMCluster* getRemoteCluster(const string& name);

    // The process-wide list: entering takes a reference for the list (a
    // record of a name already known is refused, answering 0); removing
    // releases it.
    static int enterCluster(CvMCluster* cluster);
    static int removeCluster(const string& name);
    static void clearClusters();

private:
    static CvMCluster* findKnown(const char* name);

    string cluster_name;
    int flags = 0;
    std::vector<string> central_managers;
    Semaphore cluster_cm_lock;
};

// The clusters of a scale-across step and the active scale-across clusters
// travel as lists of records; received members are looked up among the
// known records (locate).
extern template class ContextList<CvMCluster>;

#endif
