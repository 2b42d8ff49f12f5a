// Corv_startd_spawner: the startd's starter spawner (StarterSpawner.h). The
// startd starts it with its end of the socket pair as descriptor 0; the
// starter is the Corv_starter beside it (in the build tree, in the
// starter's own directory).
#include <limits.h>
#include <unistd.h>

#include <string>

#include "StarterSpawner.h"

namespace {

std::string starter_path() {
    char self[PATH_MAX] = {0};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return "Corv_starter";
    std::string dir = self;
    dir = dir.substr(0, dir.rfind('/'));
    const std::string beside = dir + "/Corv_starter";
    if (access(beside.c_str(), X_OK) == 0) return beside;
    return dir + "/../starter/Corv_starter";
}

}  // namespace

int main() { return StarterSpawner(0, starter_path()).run(); }
