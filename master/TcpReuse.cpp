#include <fcntl.h>
#include <unistd.h>

#include "Master.h"

const char* Master::tcp_reuse_path = "/proc/sys/net/ipv4/tcp_tw_recycle";

namespace {

// Writes `to` over the setting's first character when it is `from`;
// answers whether it did. A setting that cannot be opened (current kernels
// have none) is left alone.
bool switchSetting(const char* path, char from, char to) {
    const int fd = open(path, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    char buf[1024];
    const ssize_t n = pread(fd, buf, sizeof buf, 0);
    bool done = false;
    if (n > 0 && buf[0] == from) done = pwrite(fd, &to, 1, 0) == 1;
    close(fd);
    return done;
}

}  // namespace

void Master::modifyTCPreuse() {
    if (!tcp_reuse_env_var_set) return;
    if (switchSetting(tcp_reuse_path, '0', '1')) tcp_reuse_setting_modified = true;
}

void Master::restoreTCPreuse() {
    if (!tcp_reuse_env_var_set || !tcp_reuse_setting_modified) return;
    if (switchSetting(tcp_reuse_path, '1', '0')) tcp_reuse_setting_modified = false;
}
