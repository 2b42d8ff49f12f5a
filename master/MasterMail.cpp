#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Master.h"
#include "config/ConfigKeywords.h"
#include "config/CvCluster.h"
#include "thread/Event.h"
#include "thread/Process.h"
#include "thread/Thread.h"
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

namespace {

// How long the mail program has to take a message and end.
constexpr int kMailBoundMs = 30000;
constexpr int kMailPollMs = 20;

// Mails that the obituaries send on threads of their own.
std::mutex g_mail_mtx;
std::condition_variable g_mail_done;
int g_mails_in_flight = 0;

int msLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Writes `text` to `fd` (non-blocking) while the time lasts; false when the
// reader went or the time ran out first.
bool writeBefore(int fd, const std::string& text, std::chrono::steady_clock::time_point deadline) {
    size_t done = 0;
    while (done < text.size()) {
        const int left = msLeft(deadline);
        if (left == 0) return false;
        pollfd p{fd, POLLOUT, 0};
        const int r = poll(&p, 1, left);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The mail program reads the message, headers first, on its standard input:
// -t takes the recipients from the headers, -i keeps a line of a lone "."
// as text. It runs by argument vector, never through a shell, and is killed
// when it has not taken the message and ended within the bound.
void deliver(const std::string& program, const std::string& text) {
    FileDesc* ends[2] = {nullptr, nullptr};
    if (FileDesc::pipe(ends) != 0) return;
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    FileDesc null_desc(null_fd);
    FileDesc* fds[3] = {ends[0], &null_desc, &null_desc};
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("-t"), const_cast<char*>("-i"), nullptr};
    char* envp[] = {nullptr};
    ProcessArgs args;
    Event done;
    args._sync_event = &done;
    args._descriptor_count = 3;
    args._descriptor_array = fds;
    args._command = program.c_str();
    args._arg_array = argv;
    args._env_array = envp;
    Process p(&args);
    const int pid = p.spawn();
    ends[0]->close();
    if (pid < 0) {
        dprintfx(D_ALWAYS, "The mail program %s could not be started.\n", program.c_str());
    } else {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMailBoundMs);
        const int fd = ends[1]->fd();
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        if (!writeBefore(fd, text, deadline))
            dprintfx(D_ALWAYS, "The mail program %s (pid %d) did not take the whole message.\n", program.c_str(), pid);
        ends[1]->close();
        while (!p.hasEnded() && msLeft(deadline) > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(kMailPollMs));
        if (!p.hasEnded()) {
            dprintfx(D_ALWAYS, "The mail program %s (pid %d) did not end within %d seconds; it is killed.\n",
                     program.c_str(), pid, kMailBoundMs / 1000);
            ::kill(pid, SIGKILL);
        }
        done.wait();
    }
    ends[1]->close();
    delete ends[0];
    delete ends[1];
}

std::string mailProgram() {
    CvCluster* c = CvConfig::this_cluster;
    return c ? std::string(c->master_text(CvCluster::CK_MAIL).data()) : std::string();
}

struct BackgroundMail {
    std::string program;
    std::string text;
};

void deliverInBackground(void* arg) {
    std::unique_ptr<BackgroundMail> mail(static_cast<BackgroundMail*>(arg));
    deliver(mail->program, mail->text);
    std::lock_guard<std::mutex> g(g_mail_mtx);
    --g_mails_in_flight;
    g_mail_done.notify_all();
}

}  // namespace

void Master::sendMail(const string& text) {
    const std::string program = mailProgram();
    if (!program.empty()) deliver(program, text.data());
}

// The thread holds nothing of the master's: neither the configuration lock
// nor a daemon's, so a mail program that hangs stops no restart and no
// reconfiguration.
void Master::sendMailInBackground(const string& text) {
    const std::string program = mailProgram();
    if (program.empty()) return;
    auto* mail = new BackgroundMail{program, text.data()};
    {
        std::lock_guard<std::mutex> g(g_mail_mtx);
        ++g_mails_in_flight;
    }
    if (Thread::start(Thread::default_attrs, deliverInBackground, mail, Thread::START_WITHOUT_CONFIG_HOLD,
                      "master mail") >= 0)
        return;
    // Without a thread of its own the mail goes now, still within its bound.
    deliverInBackground(mail);
}

void Master::waitForMails() {
    std::unique_lock<std::mutex> g(g_mail_mtx);
    g_mail_done.wait_for(g, std::chrono::milliseconds(kMailBoundMs + 5000), [] { return g_mails_in_flight == 0; });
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
    sendMailInBackground(text);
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

// The caller may hold the configuration lock shared (a timer's or a
// connection's thread): waiting there for the mail program, whose end the
// signal thread reports under that lock, could stall a reconfiguration.
void Master::mail_to_admin_in_background(const char* subject, const char* message) {
    const string to = adminRecipients();
    if (to.length() == 0) return;
    dprintfx(D_CM, "Sending mail to %s\n", to.data());
    string text;
    text.sprintf("To: %s\nSubject: %s\n\n%s\n\n", to.data(), subject, message);
    sendMailInBackground(text);
}
