#include "cvspawn_args.h"

#include <unistd.h>

#include <cstring>

SpawnForm spawn_form(const std::string& name) {
    if (name == "cvspawn") return SpawnForm::PLAIN;
    if (name == "cvspawn.stdio") return SpawnForm::STDIO;
    if (name == "cvspawn.sshd") return SpawnForm::SSHD;
    return SpawnForm::WRONG_NAME;
}

std::string spawn_name(const char* argv0) {
    const char* slash = argv0 ? std::strrchr(argv0, '/') : nullptr;
    return slash ? slash + 1 : (argv0 ? argv0 : "");
}

int find_args(const char* text, int argc, char** argv) {
    for (int i = 0; i < argc; ++i)
        if (argv[i] && std::strstr(argv[i], text)) return 1;
    return 0;
}

void remove_arg(int index, int* argc, char** argv) {
    if (index < 0 || index >= *argc) return;
    for (int i = index; i < *argc; ++i) argv[i] = argv[i + 1];
    --*argc;
}

namespace {

bool starts_with(const char* word, const char* prefix) { return std::strncmp(word, prefix, std::strlen(prefix)) == 0; }

// The index of the host among argv[1] to argv[last], or, when every one of
// them is an option passed over, the word after the last one passed; argc
// when there is no such word.
int find_host(int argc, char** argv, int last, std::vector<std::string>& traces) {
    int i = 1;
    while (i <= last && i < argc) {
        if (starts_with(argv[i], "-q") || starts_with(argv[i], "-n") || starts_with(argv[i], "-x")) {
            traces.push_back(std::string("Skipping option \"") + argv[i] + "\" while looking for target host.\n");
            i += 1;
        } else if (starts_with(argv[i], "-l")) {
            const char* value = i + 1 < argc ? argv[i + 1] : "";
            traces.push_back(std::string("Skipping option \"") + argv[i] + " " + value +
                             "\" while looking for target host.\n");
            i += 2;
        } else {
            return i;
        }
    }
    return i < argc ? i : argc;
}

}  // namespace

SpawnRequestArgs parse_spawn_args(SpawnForm form, int argc, char** argv) {
    SpawnRequestArgs out;
    if (argc < 2 || (form != SpawnForm::SSHD && argc < 3)) {
        out.outcome = SpawnRequestArgs::NOT_ENOUGH;
        return out;
    }
    // The sshd form looks at the first argument only and takes no command.
    const int searched = form == SpawnForm::SSHD ? 2 : argc;
    const int last = form == SpawnForm::SSHD ? 1 : std::min(4, argc - 1);
    const int host = find_host(searched, argv, last, out.traces);
    if (host >= searched) {
        out.outcome = SpawnRequestArgs::NOT_ENOUGH;
        return out;
    }
    out.host = argv[host];
    remove_arg(host, &argc, argv);
    if (form == SpawnForm::SSHD) return out;

    opterr = 0;
    optind = 0;  // a fresh walk, also after an earlier one
    bool error = false;
    for (int c; (c = getopt(argc, argv, "+l:nqx")) != -1;)
        if (c != 'l' && c != 'n' && c != 'q' && c != 'x') error = true;
    if (error) {
        out.outcome = SpawnRequestArgs::OPTION_ERROR;
        return out;
    }
    for (int i = optind; i < argc; ++i) out.command += std::string(argv[i]) + " ";
    return out;
}
