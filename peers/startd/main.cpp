#include "Startd.h"
#include "config/Machine.h"

int main(int argc, char** argv) {
    Startd* daemon = new Startd;
    const int rc = daemon->main(argc, argv);
    delete daemon;
    Machine::clear_machine_table();
    return rc;
}
