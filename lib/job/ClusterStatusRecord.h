#ifndef CV_JOB_CLUSTERSTATUSRECORD_H
#define CV_JOB_CLUSTERSTATUSRECORD_H

#include <vector>

#include "config/MachineTotals.h"
#include "sdo/Context.h"
#include "util/Vector.h"
#include "util/string.h"

class CvMachine;

// The cluster as a cluster query answers it (type CV_ClusterType): its
// name, the central manager serving it, the configured machines and the
// absent ones (configured, never reported), the schedd and startd totals
// over the reported machines, and a copy of each unavailable machine
// (startd down, drained, draining, flushed or suspended, or schedd down,
// drained or draining).
class ClusterStatusRecord : public Context {
public:
    ClusterStatusRecord();
    ~ClusterStatusRecord() override;
    ClusterStatusRecord(const ClusterStatusRecord&) = delete;
    ClusterStatusRecord& operator=(const ClusterStatusRecord&) = delete;

    CV_Type sub_type() const override { return CV_ClusterType; }
    const char* type_name() const override { return "ClusterStatusRecord"; }
    int encode(CvStream& stream) override;
    Element* fetch(CV_Specification id) override;
    using Context::fetch;
    int do_insert(CV_Specification id, Element* element) override;

    // Takes a reference on `m`.
    void add_unavailable(CvMachine* m);
    const std::vector<CvMachine*>& unavailable() const { return unavailable_; }

    string cluster_name, central_manager;
    Vector<string> machines{0, 5}, absent{0, 5};
    int schedd_total = 0, schedd_avail = 0, steps_in_queue = 0;
    int startd_total = 0, startd_avail = 0, tasks_running = 0;

    // Makes received CV_ClusterType contexts records of this class.
    static void register_allocator();

private:
    std::vector<CvMachine*> unavailable_;
};

#endif
