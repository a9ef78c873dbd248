// The command-line tools' shared main loop and option words.
#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <ctime>

#include "cli_json.h"

#include "basekit.h"
#include "prog_help.h"
#include "prog_log.h"

namespace orvex_tool {

// Turns a command line into one call of a table entry and its outcome into an exit code. run_tool
// strips the log options, moves global options behind the command word, answers the help and
// version words itself, and otherwise runs the matching command with the words after its name.
// Commands can parse those words with args and parse_uint, which report bad input through fail.
// The tool_error thrown here unwinds to run_tool, which prints one line, adds a JSON object if
// asked, and returns the code.
void fail(int code, const std::string &msg) { throw tool_error{code, msg}; }

// Sorts the words in one pass; names in both lists are matched with their dashes, as "--from". A
// lone "-" or an empty word is positional, and after "--" everything is. Any other word that
// starts with a dash must be a listed option, so a negative number such as "-5" has to follow "--"
// or be an option's value.
args::args(int argc, char **argv, std::vector<std::string> value_opts, std::vector<std::string> flag_opts) {
    auto in = [](const std::vector<std::string> &v, const std::string &s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    };
    bool only_pos = false;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (only_pos || a.size() < 2 || a[0] != '-' || a == "-") {
            pos_.push_back(a);
            continue;
        }
        if (a == "--") {
            only_pos = true;
            continue;
        }
        std::string name = a, value;
        bool inline_value = false;
        // Only long options split at the first '=': "--out=a=b" gives the name "--out" and the
        // value "a=b", while "-o=x" stays whole and is looked up as it stands.
        if (auto eq = a.find('='); eq != std::string::npos && a.rfind("--", 0) == 0) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            inline_value = true;
        }
        if (in(value_opts, name)) {
            if (!inline_value) {
                if (i + 1 >= argc) fail(exit_usage, name + " needs a value");
                // The next word is taken whatever it looks like, even if it begins with a dash,
                // and the index moves past it so that it is not parsed again.
                value = argv[++i];
            }
            opts_.emplace_back(name, value);
        } else if (in(flag_opts, name) && !inline_value) {
            // A flag written with a value, as "--force=1", does not match here and is refused as
            // unknown.
            flags_.push_back(name);
        } else {
            fail(exit_usage, "unknown option '" + a + "'");
        }
    }
}

bool args::flag(const std::string &name) const {
    return std::find(flags_.begin(), flags_.end(), name) != flags_.end();
}

// Looks at options with values only; a flag is found by flag() instead.
bool args::has(const std::string &name) const {
    for (const auto &[n, v] : opts_)
        if (n == name) return true;
    return false;
}

// Searches from the back, so the last of repeated options wins: "--to 5 --to 9" gives "9".
std::string args::opt(const std::string &name, const std::string &def) const {
    for (auto it = opts_.rbegin(); it != opts_.rend(); ++it)
        if (it->first == name) return it->second;
    return def;
}

// The digit check comes first because strtoull itself would accept leading blanks and a sign, and
// would turn "-1" into a huge number.
uint64_t parse_uint(const std::string &what, const std::string &text, uint64_t max) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        fail(exit_usage, what + " must be a whole number, not '" + text + "'");
    // strtoull reports overflow only through errno and never clears it, so a stale value would
    // reject a good number. The test matters when max is the largest 64-bit value, which the
    // clamped result would not exceed.
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno || v > max) fail(exit_usage, what + " is too large: " + text);
    return v;
}

// Splits milliseconds into whole seconds for the calendar and a remainder for the fraction:
// 978307200123 gives "2001-01-01T00:00:00.123Z". Callers must handle the empty string, as
// time_json does by writing null.
std::string fmt_date(uint64_t ms) {
    // Below the year 2001 a time is a relative count, not a date.
    if (ms < 978307200000ull || ms > 32503680000000ull) return "";
    time_t secs = time_t(ms / 1000);
    struct tm tm {};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, unsigned(ms % 1000));
    return buf;
}

namespace {

void usage(const tool_desc &t, FILE *f) {
    std::fprintf(f, "usage: %s [-v|-q|--log-level LEVEL] [--json] COMMAND ARGS... (%s COMMAND --help for one)\n"
                    "       %s --version\n\n",
                 t.name, t.name, t.name);
    for (size_t i = 0; i < t.count; ++i) std::fprintf(f, "  %s %s\n", t.name, t.commands[i].usage);
    std::fprintf(f, "\n%s", t.common);
    std::fprintf(f, "\nLog options (anywhere on the line):\n%s", orvex_log::k_options_help);
}

// Everything at once, in the shape help2man turns into a manual page:
// a SYNOPSIS line per command, a section per command with its options,
// the shared text, and EXAMPLES.
void help_all(const tool_desc &t) {
    for (size_t i = 0; i < t.count; ++i) {
        std::string u = t.commands[i].usage;
        // Each line break and the indent after it become one space, so "A\n    B" turns into "A B"
        // and the synopsis stays on one line.
        for (size_t p; (p = u.find("\n")) != std::string::npos;) {
            const size_t q = u.find_first_not_of(' ', p + 1);
            u.replace(p, q - p, " ");
        }
        std::printf("%s %s [-v|-q|--log-level LEVEL] %s\n", i ? "  or: " : "Usage:", t.name, u.c_str());
    }
    std::printf("  or:  %s --version\n\n", t.name);
    std::printf("Commands:\n");
    for (size_t i = 0; i < t.count; ++i) {
        std::printf("  %s %s\n", t.name, t.commands[i].usage);
        const std::string h = t.commands[i].help;
        size_t p = 0;
        while (p < h.size()) {
            size_t e = h.find('\n', p);
            // The last line may lack its newline; it then ends at the end of the text.
            if (e == std::string::npos) e = h.size();
            std::printf("        %s\n", h.substr(p, e - p).c_str());
            p = e + 1;
        }
    }
    std::printf("\n%s", t.common);
    std::printf("\nOptions:\n"
                "  --json                   what a command reports as one JSON object, a failure as the error object\n"
                "  --help                   every command, or with a command its own usage\n"
                "  --version                the program's name and the kit's version\n");
    std::printf("\nLog options (anywhere on the line):\n%s", orvex_log::k_options_help);
    print_examples(t.examples);
}

// Words accepted here may stand before the command. They must take no value, since run_tool skips
// them one word at a time.
bool is_global(const char *w) { return std::strcmp(w, "--json") == 0; }

bool wants_json(int argc, char **argv) {
    for (int i = 0; i < argc; ++i) {
        // Words after "--" are operands, so a file named "--json" there does not switch the
        // output.
        if (std::strcmp(argv[i], "--") == 0) return false;
        if (std::strcmp(argv[i], "--json") == 0) return true;
    }
    return false;
}

// With --json a failure is also an object on standard output, as a
// JSON reader expects: {"error": {"code", "name", "message"}}.
void json_error(const tool_desc &t, int code, const std::string &msg) {
    // Codes outside the tool's name table, negative ones included, fall back to "failed"; a tool
    // that gives no table has a count of 0 and lands here for every code.
    const char *name = code >= 0 && size_t(code) < t.exit_name_count ? t.exit_names[code] : "failed";
    print_json(error_json(code, name, msg));
}

bool wants_help(int argc, char **argv) {
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) return false;
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    }
    return false;
}

// A bad command line is told in one line on standard error.
int no_command(const tool_desc &t) {
    std::fprintf(stderr, "%s: no command given; usage: %s [-v|-q|--log-level LEVEL] [--json] COMMAND ARGS... (%s --help lists them)\n",
                 t.name, t.name, t.name);
    return exit_usage;
}

} // namespace

int run_tool(const tool_desc &t, int argc, char **argv) {
    // The log options may stand anywhere; the commands never see them.
    std::string why;
    // Has to come before the command is looked for, since a log option may precede it and would
    // otherwise be taken for its name. It shortens argc and argv in place.
    if (!orvex_log::take_options(argc, argv, why)) {
        std::fprintf(stderr, "%s: %s\n", t.name, why.c_str());
        return exit_usage;
    }
    orvex_log::start();
    // Global options before the command are taken as if given after it.
    size_t first = 1;
    while (first < static_cast<size_t>(argc) && is_global(argv[first])) ++first;
    if (first >= static_cast<size_t>(argc)) return no_command(t);
    // Puts the command at index 1 with the leading globals right after it: "tool --json list x"
    // becomes "tool list --json x". The vector owns the array argv points to from here on, so it
    // must live until the command returns.
    std::vector<char *> words{argv[0], argv[first]};
    words.insert(words.end(), argv + 1, argv + first);
    words.insert(words.end(), argv + first + 1, argv + argc);
    argc = static_cast<int>(words.size());
    argv = words.data();
    const std::string name = argv[1];
    if (name == "--version") {
        std::printf("%s %s\n", t.name, ORVEX_VERSION_TEXT);
        return exit_ok;
    }
    if (name == "--help-all") {
        help_all(t);
        return exit_ok;
    }
    if (name == "--help" || name == "-h" || name == "help") {
        usage(t, stdout);
        return exit_ok;
    }
    for (size_t i = 0; i < t.count; ++i) {
        const command &c = t.commands[i];
        if (name != c.name) continue;
        // Help is answered before the command runs, so asking for it has no side effects and needs
        // no valid arguments.
        if (wants_help(argc - 2, argv + 2)) {
            std::printf("usage: %s %s\n\n%s\n%s", t.name, c.usage, c.help, t.common);
            return exit_ok;
        }
        // Only where the command speaks JSON (its usage names --json).
        const bool as_json = std::strstr(c.usage, "--json") && wants_json(argc - 2, argv + 2);
        try {
            return c.run(argc - 2, argv + 2);
        } catch (const tool_error &e) {
            // Output the command has already printed goes out before the error line, which keeps
            // their order when both streams share a terminal or file.
            std::fflush(stdout);
            if (as_json) json_error(t, e.code, e.msg);
            if (e.code == exit_usage)
                std::fprintf(stderr, "%s %s: %s (%s %s --help tells the usage)\n", t.name, c.name, e.msg.c_str(),
                             t.name, c.name);
            else
                std::fprintf(stderr, "%s %s: %s\n", t.name, c.name, e.msg.c_str());
            return e.code;
        } catch (const std::exception &e) {
            // Exceptions that carry no exit code of their own, such as those of the standard
            // library, all end as exit_failed.
            if (as_json) json_error(t, exit_failed, e.what());
            std::fprintf(stderr, "%s %s: %s\n", t.name, c.name, e.what());
            return exit_failed;
        }
    }
    std::fprintf(stderr, "%s: unknown command '%s' (%s --help lists them)\n", t.name, name.c_str(), t.name);
    return exit_usage;
}

} // namespace orvex_tool
