/*
 * Keeps the process-wide list of known cluster records, and the flags and central manager hosts of
 * each record. The list has its own mutex, while a record's flags and hosts are guarded by that
 * record's cluster_cm_lock. Lookups take the caller's reference while the mutex is held; the
 * list's own references are dropped after it is released. Transactions go to the queue that
 * cluster_cm_queue gives, and queueCM tests CLUSTER_UP first.
 */
#include "config/CvMCluster.h"

#include "config/MachineQueue.h"
#include "config/OutboundTransAction.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"
#include "util/Mutex.h"
#include "util/SimpleVector.h"

namespace {

const char kClusterLockName[] = "cluster_cm_lock";

struct KnownClusters {
    Mutex lock;
    SimpleVector<CvMCluster*> records{0, 5};
};

// The list is built on first use, so it does not depend on the order in which static objects are
// initialized.
KnownClusters& known() {
    static KnownClusters clusters;
    return clusters;
}

// The caller must hold the list's lock: the index stays valid only while no record is inserted or
// removed.
int indexOf(const char* name) {
    SimpleVector<CvMCluster*>& records = known().records;
    for (int i = 0; i < records.size(); i++)
        if (strcmpx(records[i]->name().data(), name) == 0) return i;
    return -1;
}

}  // namespace

CvMCluster::CvMCluster(const string& name) : cluster_name(name), cluster_cm_lock(1, 0, Semaphore::SEM_DEFAULT) {}

int CvMCluster::flagIsSet(int flag) {
    LOCK_TRACE(lockNamedRead, &cluster_cm_lock, kClusterLockName);
    const int set = (flags & flag) != 0;
    LOCK_TRACE(unlockNamed, &cluster_cm_lock, kClusterLockName);
    return set;
}

int CvMCluster::setFlag(int flag) {
    LOCK_TRACE(lockNamedWrite, &cluster_cm_lock, kClusterLockName);
    // With several bits in flag, one clear bit is enough to count as a change: flags 0x4 with flag
    // 0x6 become 0x6 and the answer is 1.
    const int changed = (flags & flag) != flag;
    flags |= flag;
    LOCK_TRACE(unlockNamed, &cluster_cm_lock, kClusterLockName);
    return changed;
}

int CvMCluster::clearFlag(int flag) {
    LOCK_TRACE(lockNamedWrite, &cluster_cm_lock, kClusterLockName);
    // One set bit is enough here: clearing 0x6 from flags 0x4 leaves 0 and answers 1.
    const int changed = (flags & flag) != 0;
    flags &= ~flag;
    LOCK_TRACE(unlockNamed, &cluster_cm_lock, kClusterLockName);
    return changed;
}

void CvMCluster::setCentralManagers(const std::vector<string>& hosts) {
    LOCK_TRACE(lockNamedWrite, &cluster_cm_lock, kClusterLockName);
    central_managers = hosts;
    LOCK_TRACE(unlockNamed, &cluster_cm_lock, kClusterLockName);
    // The queue is told after the lock is released; passing its own port back changes the hosts
    // but keeps the port.
    MachineQueue* q = cluster_cm_queue(this);
    q->setTarget(hosts, q->port(), string());
}

std::vector<string> CvMCluster::centralManagers() {
    LOCK_TRACE(lockNamedRead, &cluster_cm_lock, kClusterLockName);
    // The copy is made under the lock, so the caller can walk the hosts without holding it.
    std::vector<string> hosts = central_managers;
    LOCK_TRACE(unlockNamed, &cluster_cm_lock, kClusterLockName);
    return hosts;
}

int CvMCluster::queueCM(OutboundTransAction* t) {
    if (flagIsSet(CLUSTER_UP)) return forceQueueCM(t);
    dprintfx(D_MULTICLUSTER, "%s: cluster %s is not up; transaction %s (%d) not queued\n", dprintf_command(),
             cluster_name.data(), transaction_name(t->command()), t->command());
    // The extra reference keeps t alive across complete; after the matching rel_ref it is not
    // touched again.
    t->get_ref(__PRETTY_FUNCTION__);
    t->complete(0);
    t->rel_ref(__PRETTY_FUNCTION__);
    return 0;
}

int CvMCluster::forceQueueCM(OutboundTransAction* t) { return cluster_cm_queue(this)->enQueue(t); }

int CvMCluster::matches(Element* key) {
    if (!key) return 0;
    string text;
    key->to_string(text);
    return strcmpx(text.data(), cluster_name.data()) == 0;
}

// Called with the list's lock held; the reference is taken before the lock
// is let go, so the record cannot be freed in between.
CvMCluster* CvMCluster::findKnown(const char* name) {
    const int i = indexOf(name);
    if (i < 0) return nullptr;
    CvMCluster* found = known().records[i];
    found->get_ref(__PRETTY_FUNCTION__);
    return found;
}

CvMCluster* CvMCluster::locate(Element& key) {
    string name;
    key.to_string(name);
    KnownClusters& k = known();
    k.lock.lock();
    CvMCluster* found = findKnown(name.data());
    k.lock.unlock();
    return found;
}

CvMCluster* CvMCluster::getRemoteCluster(const string& name) {
    KnownClusters& k = known();
    k.lock.lock();
    CvMCluster* found = findKnown(name.data());
    k.lock.unlock();
    return found;
}

int CvMCluster::enterCluster(CvMCluster* cluster) {
    KnownClusters& k = known();
    k.lock.lock();
    // The search and the insertion share one hold of the lock, so two threads entering the same
    // name cannot both succeed.
    const int fresh = indexOf(cluster->name().data()) < 0;
    if (fresh) {
        cluster->get_ref(__PRETTY_FUNCTION__);
        k.records.insert(cluster);
    }
    k.lock.unlock();
    return fresh;
}

int CvMCluster::removeCluster(const string& name) {
    KnownClusters& k = known();
    k.lock.lock();
    const int i = indexOf(name.data());
    CvMCluster* removed = i < 0 ? nullptr : k.records[i];
    if (removed) k.records.remove(i);
    k.lock.unlock();
    // Released outside the list's lock: the last release deletes the record.
    if (removed) removed->rel_ref(__PRETTY_FUNCTION__);
    return removed != nullptr;
}

void CvMCluster::clearClusters() {
    KnownClusters& k = known();
    k.lock.lock();
    // The list's references pass to this local copy, which lets the releases below run without the
    // lock.
    SimpleVector<CvMCluster*> removed = k.records;
    k.records.clear();
    k.lock.unlock();
    for (int i = 0; i < removed.size(); i++) removed[i]->rel_ref(__PRETTY_FUNCTION__);
}

template class ContextList<CvMCluster>;
