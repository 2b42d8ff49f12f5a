// Corv_configurator: builds the machine's configuration segment, signals
// the local master, or removes the machine's segments.
#include <syslog.h>
#include <unistd.h>

#include <cstdio>

#include "Configurator.h"
#include "config/CvConfig.h"
#include "config/Machine.h"

int main(int argc, char** argv) {
    if (geteuid() != 0 && seteuid(0) != 0) {
        std::printf("The %s binary must be owned by root and have its set-user-id bit set.\n", "Corv_configurator");
        openlog("Corv_configurator", LOG_PID, LOG_DAEMON);
        syslog(LOG_ERR, "%s owner must be root, and set-user-id bit set. Exiting.", argc > 0 ? argv[0] : "");
        closelog();
        return 1;
    }
    int code = 0;
    {
        Configurator configurator;
        code = configurator.initialize(argc, argv);
        if (code < 0) code = configurator.run();
    }
    // What the modes read goes before the exit, so that nothing is left.
    CvConfig::clear_configuration();
    Machine::clear_machine_table();
    return code;
}
