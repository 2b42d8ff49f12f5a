// The printers every command builds first: a discarding printer over
// /dev/null, standard output and standard error, each a Printer over an
// output object, so that a command's messages are written as they stand.
#include "CommandFrame.h"
#include "job/CvJobControl.h"

#include <cstdio>

#include "config/CvConfig.h"
#include "config/Machine.h"
#include "util/Printer.h"
#include "util/PrinterObj.h"
#include "cmdutil.h"

namespace {
// The printers of the process, for the exits that leave without release():
// they stay reachable until the process ends.
Printer* g_built[3] = {nullptr, nullptr, nullptr};
}  // namespace

CommandPrinters::CommandPrinters(const char* name, Set set, uint64_t stderr_flags) {
    set_dprintf_command(name);
    if (set == SET_N || set == SET_NE) {
        FILE* devnull = fopen("/dev/null", "a");
        null_printer = new Printer(new PrinterToFile(devnull, nullptr, 1), D_ALWAYS);
    }
    out_printer = new Printer(new PrinterToStdout, D_ALWAYS);
    Printer::setDefPrinter(out_printer);
    if (set == SET_E || set == SET_NE) err_printer = new Printer(new PrinterToStderr, stderr_flags | D_ALWAYS);
    g_built[0] = null_printer;
    g_built[1] = out_printer;
    g_built[2] = err_printer;
}

void CommandPrinters::release() {
    Printer::setDefPrinter(nullptr);
    delete out_printer;
    delete err_printer;
    delete null_printer;
    out_printer = err_printer = null_printer = nullptr;
    g_built[0] = g_built[1] = g_built[2] = nullptr;
}

void release_configuration() {
    CvConfig::clear_configuration();
    Machine::clear_machine_table();
}

bool load_configuration_or_say_so(CommandPrinters& printers, const char* name) {
    Printer::setDefPrinter(printers.null_printer);
    const bool configured = cv_configuration_loaded();
    Printer::setDefPrinter(printers.out_printer);
    if (!configured) dprintfx(CMD_MSG, 1, 17, "%1$s: 2512-023 Could not obtain configuration data.\n", name);
    return configured;
}
