#ifndef CV_COMMANDS_COMMANDFRAME_H
#define CV_COMMANDS_COMMANDFRAME_H

#include <cstdint>

class Printer;

// The printers of one command: the null printer (discards), standard output
// and standard error, as its printer set names them. Building them names
// the command for every message (dprintf_command) and for the catalog;
// release() clears the default printer and frees them, which only a normal
// end does.
struct CommandPrinters {
    enum Set { SET_N, SET_E, SET_NE, SET_O };

    CommandPrinters(const char* name, Set set, uint64_t stderr_flags);
    void release();

    Printer* null_printer = nullptr;
    Printer* out_printer = nullptr;
    Printer* err_printer = nullptr;
};

// Reads the command's configuration with the library's own lines silenced,
// then prints 2512-023 on standard output when there is none. Answers
// whether there is one; what the command does without it is its own.
bool load_configuration_or_say_so(CommandPrinters& printers, const char* name);

// What a command's normal end gives back besides its printers: the
// configuration and the machine table the library built for it.
void release_configuration();

#endif
