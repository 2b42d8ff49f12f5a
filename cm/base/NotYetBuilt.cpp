/*
 * Logs a service's absence once, using the flag the caller's object carries.
 */
#include "NotYetBuilt.h"

#include <mutex>

#include "util/Printer.h"

void note_not_yet_built(NotYetBuilt& service) {
    // One mutex guards the flags of all services; it is released before logging.
    static std::mutex mtx;
    {
        std::lock_guard<std::mutex> hold(mtx);
        if (service.logged) return;
        service.logged = true;
    }
    dprintfx(D_ALWAYS, "%s: not available in this build.\n", service.service);
}
