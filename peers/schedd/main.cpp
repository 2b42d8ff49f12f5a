/*
 * Runs the schedd and clears the machine table after deleting it.
 */
#include "Schedd.h"
#include "config/Machine.h"

int main(int argc, char** argv) {
    Schedd* daemon = new Schedd;
    const int rc = daemon->main(argc, argv);
    delete daemon;
    Machine::clear_machine_table();
    return rc;
}
