// Corv_schedd_monitor: the schedd's monitor runner (MonitorRunner.h). The
// schedd starts it with its end of the socket pair as descriptor 0.
#include "MonitorRunner.h"

int main() { return MonitorRunner(0).run(); }
