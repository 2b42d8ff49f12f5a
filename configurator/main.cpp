// Corv_configurator: builds the machine's configuration segment, signals
// the local master, or removes the machine's segments.
#include <syslog.h>
#include <unistd.h>

#include <cstdio>

#include "Configurator.h"

int main(int argc, char** argv) {
    if (geteuid() != 0 && seteuid(0) != 0) {
        std::printf("The %s binary must be owned by root and have its set-user-id bit set.\n", "Corv_configurator");
        openlog("Corv_configurator", LOG_PID, LOG_DAEMON);
        syslog(LOG_ERR, "%s owner must be root, and set-user-id bit set. Exiting.", argc > 0 ? argv[0] : "");
        closelog();
        return 1;
    }
    Configurator configurator;
    const int early = configurator.initialize(argc, argv);
    if (early >= 0) return early;
    return configurator.run();
}
