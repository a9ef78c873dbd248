// Output files written beside their target and renamed over it when
// complete, and the signals that may end a command on the way: a failed
// or interrupted command leaves what was there before, and no temporary.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tool.h"

namespace orvex_tool {

namespace {

constexpr int k_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The temporary the signal path removes; one output at a time.
char g_temp[PATH_MAX + 64];

std::string dir_of(const std::string &p) {
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
}

} // namespace

interrupts::interrupts() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : k_signals) sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, &old_);
}

interrupts::~interrupts() { sigprocmask(SIG_SETMASK, &old_, nullptr); }

void interrupts::check() const {
    sigset_t pend;
    if (sigpending(&pend) != 0) return;
    for (int s : k_signals) {
        if (!sigismember(&pend, s) || sigismember(&old_, s)) continue;
        if (g_temp[0]) unlink(g_temp);
        std::fflush(stdout);
        std::fprintf(stderr, "orvex-store: interrupted (%s)%s\n", strsignal(s),
                     g_temp[0] ? "; nothing was written to the output" : "");
        // Ended by the signal itself, as the shell expects of an interrupt.
        std::signal(s, SIG_DFL);
        sigset_t one;
        sigemptyset(&one);
        sigaddset(&one, s);
        sigprocmask(SIG_UNBLOCK, &one, nullptr);
        std::_Exit(128 + s);
    }
}

output_file::output_file(const std::string &target, bool replace) : target_(target), replace_(replace) {
    // A link is followed, as writing through it would: the file it names
    // is the one replaced.
    char real[PATH_MAX];
    struct stat lst {};
    if (lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) && realpath(target.c_str(), real))
        target_ = real;
    const std::string dir = dir_of(target_);
    const std::string base = target_.substr(target_.rfind('/') == std::string::npos ? 0 : target_.rfind('/') + 1);
    // Short enough for any name the target may have.
    std::string tmpl = dir + "/.orvex-" + base.substr(0, 32) + "-XXXXXX";
    if (tmpl.size() >= sizeof g_temp) fail(exit_no_image, "cannot create a file beside " + target + ": name too long");
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) fail(exit_no_image, "cannot create " + target + ": " + std::strerror(errno));
    // The mode a file created in place would get, or the replaced one's.
    struct stat st {};
    mode_t mode;
    if (stat(target_.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    (void)fchmod(fd, mode);
    close(fd);
    temp_.assign(name.data());
    std::memcpy(g_temp, temp_.c_str(), temp_.size() + 1);
}

output_file::~output_file() {
    if (!temp_.empty()) unlink(temp_.c_str());
    g_temp[0] = 0;
}

void output_file::commit() {
    int fd = open(temp_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || fsync(fd) != 0) {
        const int e = errno;
        if (fd >= 0) close(fd);
        fail(exit_failed, "writing " + target_ + " failed: " + std::strerror(e));
    }
    close(fd);
    int r = replace_ ? rename(temp_.c_str(), target_.c_str())
                     : renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE);
    // A file system without the no-replace rename gets the link form.
    if (r != 0 && !replace_ && errno == EINVAL) {
        r = link(temp_.c_str(), target_.c_str());
        if (r == 0) unlink(temp_.c_str());
    }
    if (r != 0) {
        const int e = errno;
        if (e == EEXIST) fail(exit_failed, target_ + " appeared while exporting: add --force to replace it");
        fail(exit_failed, "cannot put " + target_ + " in place: " + std::strerror(e));
    }
    temp_.clear();
    g_temp[0] = 0;
    if ((fd = open(dir_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0) {
        (void)fsync(fd);
        close(fd);
    }
}

} // namespace orvex_tool
