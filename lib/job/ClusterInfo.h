/*
 * Keeps the cluster names, the submitting user, the remote flag and three name lists of a job as
 * plain values in memory. The single values go through getters and setters, while the lists are
 * handed out by reference and edited in place.
 */
#ifndef CV_JOB_CLUSTERINFO_H
#define CV_JOB_CLUSTERINFO_H

#include "sdo/Context.h"
#include "util/Vector.h"
#include "util/string.h"

// Where a job of a multicluster came from and where it may run.
class ClusterInfo : public Context {
public:
    ClusterInfo() = default;

    const string& schedulingCluster() const { return scheduling_cluster; }
    const string& submittingCluster() const { return submitting_cluster; }
    const string& sendingCluster() const { return sending_cluster; }
    const string& requestedCluster() const { return requested_cluster; }
    const string& submittingUser() const { return submitting_user; }
    // Not 0 for a job of a remote cluster.
    int isRemote() const { return is_remote; }
    // The three list accessors return the member itself: a caller's change alters this record, and
    // the reference is good only while the record lives.
    Vector<string>& requestedClusters() { return requested_clusters; }
    Vector<string>& scheddHistory() { return schedd_history; }
    Vector<string>& localOutboundSchedds() { return outbound_schedds; }

    void setSchedulingCluster(const string& s) { scheduling_cluster = s; }
    void setSubmittingCluster(const string& s) { submitting_cluster = s; }
    void setSendingCluster(const string& s) { sending_cluster = s; }
    void setRequestedCluster(const string& s) { requested_cluster = s; }
    void setSubmittingUser(const string& s) { submitting_user = s; }
    void setRemote(int remote) { is_remote = remote; }

private:
    string scheduling_cluster;
    string submitting_cluster;
    string sending_cluster;
    string requested_cluster;
    string submitting_user;
    // Stays 0 until setRemote() is called; setting a cluster name does not change it.
    int is_remote = 0;
    Vector<string> requested_clusters;
    Vector<string> schedd_history;
    Vector<string> outbound_schedds;
};

#endif
