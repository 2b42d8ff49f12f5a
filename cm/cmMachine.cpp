/*
 * Numbers each machine as it is constructed and later completes its set-up in cmInit, which logs
 * the adapters and hands the machine to the daemon. The constructor has to run first, since cmInit
 * reports the number it took. The comparison functions at the end order machines by priority and
 * name.
 */
#include "cmMachine.h"

#include <cstring>

#include "cm.h"
#include "config/CvAdapterStanza.h"
#include "thread/LockTrace.h"
#include "util/Printer.h"

cmMachine::cmMachine() {
    cm* daemon = cm::thecm;
    if (!daemon) return;
    daemon->lockMachineNumber("cmMachine constructor");
    // Read and advanced under the lock, so two threads cannot take the same number.
    index_number = daemon->MachineNumber++;
    daemon->unlockMachineNumber("cmMachine constructor");
}

namespace {

void logAdapter(const string& adapter, const string& machine) {
    CvConfig* stanza = CvConfig::find_stanza(adapter, CV_AdapterType);
    auto* a = dynamic_cast<CvAdapterStanza*>(stanza);
    dprintfx(D_CM, "The adapter \"%s\" is in machine %s with type %s and isCurrent = %d\n", adapter.data(),
             machine.data(), a ? a->get_adapter_type().data() : "", a ? a->isCurrent() : 0);
    // Tests the stanza and not the cast result, so a stanza of another type is released too.
    if (stanza) stanza->rel_ref(__PRETTY_FUNCTION__);
}

}  // namespace

void cmMachine::cmInit(string machine_name) {
    const Vector<string>& adapters = get_adapter_stanzas();
    dprintfx(D_CM, "Machine Number index is %d, adapter list size is %d\n", index_number, adapters.size());
    for (int i = 0; i < adapters.size(); ++i) logAdapter(adapters[i], machine_name);
    // Machines carry no consumable resources yet, so none has CPUs to give.
    admin_consumable_cpu = 0;
    if (cm::thecm) cm::thecm->incMachineIndex(this);
}

int machine_prio_compare(void* a, void* b) {
    auto* ma = static_cast<cmMachine*>(a);
    auto* mb = static_cast<cmMachine*>(b);
    // Priorities 5 and 3 give -1, placing 5 first; equal ones fall through to the names.
    if (ma->machprio > mb->machprio) return -1;
    if (ma->machprio < mb->machprio) return 1;
    const int order = std::strcmp(ma->name.data(), mb->name.data());
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

int RESmachine_prio_compare(void* a, void* b) { return machine_prio_compare(a, b); }
