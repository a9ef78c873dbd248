// The programs' log options and the sink of the libraries' lines.
#include "prog_log.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "basekit.h"

namespace orvex_log {

// Decides which log lines reach standard error and in what form. take_options records the level
// and quiet setting, then start settles the level once and installs sink, so options must be taken
// before start. In verbose mode sink writes lines untouched; otherwise it strips long addresses
// and, while the thread has a held_lines object, keeps the lines back until the outermost one
// ends. The program's own messages go through note, which obeys only the quiet setting.
const char k_options_help[] =
    "  -v, --verbose       the libraries' lines of every level, those of ordinary states too\n"
    "  -q, --quiet         only errors: the libraries' and the program's own\n"
    "  --log-level LEVEL   the libraries' level: off, error, warn (the default), info, debug\n"
    "                      or 0 to 6 (BASEKIT_LOG_LEVEL when no option is given)\n";

namespace {

constexpr int32_t k_warn = 2, k_debug = 6;
int32_t g_level = -1; // -1: no option given
bool g_quiet = false, g_started = false;

// One list serves all nested holds of a thread; depth counts the holds still open.
struct held_state {
    int depth = 0;
    std::vector<std::string> lines;
};
thread_local held_state t_held;

// Takes a name or a single digit 0 to 6, so levels 4 and 5 can be given only as numbers. On
// failure out keeps its old value.
bool parse_level(const char *text, int32_t &out) {
    static const std::pair<const char *, int32_t> names[] = {
        {"off", 0}, {"error", 1}, {"warn", 2}, {"info", 3}, {"debug", 6}};
    for (const auto &n : names)
        if (std::strcmp(text, n.first) == 0) {
            out = n.second;
            return true;
        }
    if (text[0] >= '0' && text[0] <= '6' && text[1] == '\0') {
        out = text[0] - '0';
        return true;
    }
    return false;
}

void write_err(const char *line, size_t len) {
    std::fwrite(line, 1, len, stderr);
    std::fflush(stderr);
}

// Called by the logging thread, so a hold is that thread's.
void sink(void *, const char *line, size_t len) {
    // Verbose lines bypass any hold, so dropping a hold does not take them back.
    if (verbose()) {
        write_err(line, len);
        return;
    }
    std::string text = without_addresses(std::string(line, len));
    if (t_held.depth > 0) t_held.lines.push_back(std::move(text));
    else write_err(text.data(), text.size());
}

} // namespace

// Compacts argv in place: out is the next slot to keep and never passes i, so no unread word is
// overwritten. Later options override earlier ones, and -v also undoes -q. On failure argc is
// unchanged although words may already have moved, so the caller should give up.
bool take_options(int &argc, char **argv, std::string &err) {
    int out = 1;
    bool words_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (words_only || a.empty() || a[0] != '-') {
            argv[out++] = argv[i];
            continue;
        }
        if (a == "--") {
            words_only = true;
            argv[out++] = argv[i];
            continue;
        }
        if (a == "-v" || a == "--verbose") {
            g_level = k_debug;
            g_quiet = false;
        } else if (a == "-q" || a == "--quiet") {
            g_level = 1;
            g_quiet = true;
        } else if (a == "--log-level" || a.rfind("--log-level=", 0) == 0) {
            std::string v;
            if (a == "--log-level") {
                if (i + 1 >= argc) {
                    err = "--log-level needs a level: off, error, warn, info or debug";
                    return false;
                }
                v = argv[++i];
            } else {
                v = a.substr(12);
            }
            if (!parse_level(v.c_str(), g_level)) {
                err = "--log-level takes off, error, warn, info, debug or 0 to 6, not '" + v + "'";
                return false;
            }
        } else {
            argv[out++] = argv[i];
        }
    }
    argc = out;
    // Restores the null that ends argv, now at its shorter length.
    argv[argc] = nullptr;
    return true;
}

void start() {
    if (g_started) return;
    g_started = true;
    // An option beats the environment variable, which is read only when none set a level; an empty
    // variable counts as unset.
    if (g_level < 0) {
        const char *e = std::getenv("BASEKIT_LOG_LEVEL");
        if (e && *e && !parse_level(e, g_level)) {
            std::fprintf(stderr, "warning: BASEKIT_LOG_LEVEL=%s is not off, error, warn, info, debug or 0 to 6; "
                                 "warnings and errors are shown\n", e);
            g_level = -1;
        }
        if (g_level < 0) g_level = k_warn;
    }
    // sysglue links no core library: it reads the level from here, once.
    setenv("BASEKIT_LOG_LEVEL", std::to_string(g_level).c_str(), 1);
    printf_ex_set_sink(sink, nullptr);
    printf_ex_set_level("", g_level);
}

// Replaces hexadecimal words of 9 to 16 digits and copies the rest. With base 0x7f0000000000 and
// size 0x1000, "0x7f0000000010" becomes "map+0x10"; outside that range, or with base 0, it becomes
// "ptr". Short values such as "0x1234" stay, as does a "0x" directly after a letter or digit.
std::string without_addresses(const std::string &text, uintptr_t base, uint64_t size) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t j = i + 2;
        while (j < text.size() && std::isxdigit(static_cast<unsigned char>(text[j]))) ++j;
        const size_t digits = j - i - 2;
        if (text.compare(i, 2, "0x") != 0 || digits < 9 || digits > 16 ||
            (i > 0 && std::isalnum(static_cast<unsigned char>(text[i - 1])))) {
            out += text[i++];
            continue;
        }
        const uint64_t v = std::strtoull(text.c_str() + i + 2, nullptr, 16);
        char word[32];
        if (base && v >= base && v - base < size)
            std::snprintf(word, sizeof word, "map+0x%llx", static_cast<unsigned long long>(v - base));
        else
            std::snprintf(word, sizeof word, "ptr");
        out += word;
        i = j;
    }
    return out;
}

int32_t level() { return g_level < 0 ? k_warn : g_level; }
bool quiet() { return g_quiet; }
bool verbose() { return level() >= 3; }

void note(const char *format, ...) {
    if (g_quiet) return;
    std::va_list ap;
    va_start(ap, format);
    std::vfprintf(stderr, format, ap);
    va_end(ap);
    std::fflush(stderr);
}

// Remembers how many lines outer holds have gathered, so that a drop removes only what came later.
held_lines::held_lines() { t_held.depth++; mark_ = t_held.lines.size(); }

// Holds must end in reverse order of their creation. If an outer hold has 2 lines and an inner one
// adds 3 and is dropped, the list shrinks back to 2, which are written when the outer hold ends.
held_lines::~held_lines() {
    if (drop_) t_held.lines.resize(mark_);
    if (--t_held.depth > 0) return;
    for (const std::string &l : t_held.lines) write_err(l.data(), l.size());
    t_held.lines.clear();
}

// Takes effect in the destructor, so lines logged after this call are discarded too.
void held_lines::drop() { drop_ = true; }

} // namespace orvex_log
