#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Master.h"
#include "config/ConfigKeywords.h"
#include "config/CvCluster.h"
#include "thread/Event.h"
#include "thread/Process.h"
#include "util/FileDesc.h"
#include "util/Printer.h"

namespace {

// The last `lines` lines of a log, read from its end. The file is opened
// without following a symbolic link and only when it is a regular file, so
// that a link put at a log's path cannot mail another file.
bool logTail(const string& path, int lines, std::string& out) {
    const int fd = open(path.data(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    out.clear();
    if (lines <= 0) {
        close(fd);
        return true;
    }
    constexpr off_t kChunk = 8192;
    off_t end = st.st_size;
    std::string tail;
    int newlines = 0;
    // A final line without its newline still counts as a line.
    bool first_chunk = true;
    while (end > 0) {
        const off_t start = end > kChunk ? end - kChunk : 0;
        std::string chunk(static_cast<size_t>(end - start), '\0');
        if (pread(fd, chunk.data(), chunk.size(), start) != static_cast<ssize_t>(chunk.size())) break;
        if (first_chunk && !chunk.empty() && chunk.back() == '\n') --newlines;
        first_chunk = false;
        tail.insert(0, chunk);
        for (char ch : chunk)
            if (ch == '\n') ++newlines;
        if (newlines >= lines) break;
        end = start;
    }
    close(fd);
    // Keep the text after the newline that precedes the last `lines` lines.
    int seen = 0;
    size_t from = 0;
    for (size_t i = tail.size(); i-- > 0;) {
        if (tail[i] == '\n' && i + 1 != tail.size() && ++seen == lines) {
            from = i + 1;
            break;
        }
    }
    out = tail.substr(from);
    if (!out.empty() && out.back() != '\n') out += '\n';
    return true;
}

}  // namespace

string Master::adminRecipients() {
    string to;
    CvCluster* c = CvConfig::this_cluster;
    if (!c) return to;
    const Vector<string>& admins = c->get_administrator_list();
    if (admins.size() == 0 || admins[0].length() == 0) return to;
    for (int i = 0; i < admins.size(); ++i) {
        to += admins[i];
        to += " ";
    }
    return to;
}

// The mail submission program reads the message, headers first, on its
// standard input; it is run by argument vector, never through a shell.
void Master::sendMail(const string& text) {
    CvCluster* c = CvConfig::this_cluster;
    if (!c) return;
    const string program = c->master_text(CvCluster::CK_MAIL);
    if (program.length() == 0) return;
    FileDesc* ends[2] = {nullptr, nullptr};
    if (FileDesc::pipe(ends) != 0) return;
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    FileDesc null_desc(null_fd);
    FileDesc* fds[3] = {ends[0], &null_desc, &null_desc};
    char* argv[] = {const_cast<char*>(program.data()), const_cast<char*>("-t"), nullptr};
    char* envp[] = {nullptr};
    ProcessArgs args;
    Event done;
    args._sync_event = &done;
    args._descriptor_count = 3;
    args._descriptor_array = fds;
    args._command = program.data();
    args._arg_array = argv;
    args._env_array = envp;
    Process p(&args);
    const int pid = p.spawn();
    ends[0]->close();
    if (pid >= 0) {
        const char* data = text.data();
        size_t left = static_cast<size_t>(text.length());
        while (left > 0) {
            const ssize_t n = ends[1]->write(data, left);
            if (n <= 0) break;
            data += n;
            left -= static_cast<size_t>(n);
        }
    } else {
        dprintfx(D_ALWAYS, "The mail program %s could not be started.\n", program.data());
    }
    ends[1]->close();
    if (pid >= 0) done.wait();
    delete ends[0];
    delete ends[1];
}

namespace {

string mailHead(const string& to) {
    string text;
    text.sprintf("To: %s\nSubject: %s\n", to.data(), "Corvane Problem");
    return text;
}

void appendTail(string& text, const string& path, int lines, const char* name, bool obituary) {
    string line;
    line.sprintf("***** The last %d lines of the \"%s\" logfile follow: *****\n\n", lines, name);
    text += line;
    std::string tail;
    if (logTail(path, lines, tail)) {
        text += tail.c_str();
    } else {
        dprintfx(D_ALWAYS, "Can't open %s\n", path.data());
        line.sprintf("Can't open %s\n", path.data());
        text += line;
    }
    if (obituary)
        line.sprintf("\n ***** End of the last %d lines of the \"%s\" logfile *****\n\n", lines, name);
    else
        line.sprintf("\n ***** End of the last %d lines of the \"%s\"  *****\n\n", lines, name);
    text += line;
}

}  // namespace

void Master::obituary(int status, const string& name, const string& program, const string& log) {
    dprintfx(D_CM, "Entering Master::obituary\n");
    const string to = adminRecipients();
    if (!PublishObituaries || to.length() == 0) return;
    dprintfx(D_CM, "Sending obituary to %s\n", to.data());
    string text = mailHead(to);
    text += "\n";
    string line;
    if ((status & 0x7f) != 0)
        line.sprintf("\"%s\" on \"%s\" died due to signal %d\n\n", name.data(), official_hostname().data(),
                     status & 0x7f);
    else
        line.sprintf("\"%s (configured as %s)\" on \"%s\" exited with status %d.\n\n", name.data(), program.data(),
                     official_hostname().data(), (status >> 8) & 0xff);
    text += line;
    appendTail(text, log, Lines, name.data(), true);
    sendMail(text);
    dprintfx(D_CM, "Leaving Master::obituary\n");
}

void Master::mail_exceeded_restarts_per_hour(const char* name) {
    dprintfx(D_CM, "Entering Master::mail_exceeded_restarts_per_hour\n");
    const string to = adminRecipients();
    if (to.length() > 0) {
        dprintfx(D_CM, "Sending mail to %s\n", to.data());
        string text = mailHead(to);
        text += "\nHELP!\n\n";
        string line;
        line.sprintf("The Corv_master Daemon on [%s] has exceeded %d restarts/hour for [%s]\n",
                     official_hostname().data(), RestartsPerHour, name);
        text += line;
        text += "Corvane will be terminated.\n";
        sendMail(text);
        dprintfx(D_ALWAYS, "%s daemon exceeded Restarts_Per_Hour\n", name);
        dprintfx(D_ALWAYS, "Corvane will be terminated.\n");
    }
    dprintfx(D_CM, "Leaving Master::mail_exceeded_restarts_per_hour\n");
}

void Master::mail_to_admin(const char* subject, const char* message, int lines) {
    dprintfx(D_CM, "Entering Master::mail_to_admin\n");
    const string to = adminRecipients();
    if (to.length() == 0) return;
    dprintfx(D_CM, "Sending mail to %s\n", to.data());
    string text;
    text.sprintf("To: %s\nSubject: %s\n\n%s\n\n", to.data(), subject, message);
    if (lines > 0) appendTail(text, MasterLog, lines, MasterLog.data(), false);
    sendMail(text);
    dprintfx(D_CM, "Leaving Master::mail_to_admin\n");
}
