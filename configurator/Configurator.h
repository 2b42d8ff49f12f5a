#ifndef CONFIGURATOR_CONFIGURATOR_H
#define CONFIGURATOR_CONFIGURATOR_H

#include <memory>

#include "sdo/CvType.h"

class CvConfigToShm;

// The configurator process: its command line, the choice among its modes
// and their exit codes. One instance per process.
class Configurator {
public:
    // Bits of configFlags(), one per option.
    enum Flags { CHECK = 1, RAW = 2, DELETE = 4, REGISTER = 8, PROCESS = 16, UPDATE = 32 };
    enum UpdateOption { UPDATE_NONE = -1, UPDATE_STOP = 1, UPDATE_RECYCLE = 2, UPDATE_RECONFIG = 3 };

    Configurator();
    ~Configurator();

    // Parses the command line. Answers -1 to go on, else the exit code
    // (0 after -v, 2 after the usage).
    int initialize(int argc, char** argv);
    // Runs the mode the options chose; the exit code.
    int run();

    int configFlags() const { return config_flags; }
    int updateOption() const { return update_option; }
    CV_Type displayType() const { return disp_stanza_type; }

private:
    int usage();
    bool callerMayAdminister();
    int refreshShm();
    int updateShm();
    int deleteShm();
    // Runs `mode`, turning what it throws into the exit code.
    template <class F>
    int guarded(F&& mode);

    int config_flags = CHECK;
    CV_Type disp_stanza_type = CV_MaxType;
    int update_option = UPDATE_NONE;
    const char* program_name = "Corv_configurator";
    std::unique_ptr<CvConfigToShm> config;
};

#endif
