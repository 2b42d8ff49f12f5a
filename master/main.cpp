/*
 * Starts the master: the first argument picks foreground or background, a background start
 * detaches first, and the Master object then takes over the command line.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Master.h"
#include "StartupHandshake.h"

int main(int argc, char** argv) {
    Master::quietmode = 0;
    // Only two characters are compared, so -foo counts as -f too.
    if (argc > 1 && std::strncmp(argv[1], "-f", 2) == 0) {
        Master::background = 0;
    } else if (Master::background == 1 && getppid() != 0) {
        // The launcher waits for the master's verdict (see StartupHandshake.h).
        if (startup_handshake::detach() != 0) {
            std::fprintf(stderr, "%s: 2539-477 Cannot fork child process. errno = %d\n", argv[0], errno);
            return 1;
        }
    }
    Master* master = new Master(1);
    master->main(argc, argv);
    return 0;
}
