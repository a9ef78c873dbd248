// What the command-line tools share: errors that end a command with an
// exit code, option words, whole numbers, and the main loop over a table
// of commands (global options, --help, --version, one-line failures).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvex_tool {

// Exit codes every tool uses for these cases; 3 and 4 name the tool's
// own "cannot be opened" and "damaged".
constexpr int exit_ok = 0;
constexpr int exit_failed = 1; // the operation failed
constexpr int exit_usage = 2;  // bad command line

// Thrown by the commands; the main loop prints it and exits with code.
struct tool_error {
    int code;
    std::string msg;
};
[[noreturn]] void fail(int code, const std::string &msg);

// The words after the subcommand: options and positional arguments.
class args {
public:
    args(int argc, char **argv, std::vector<std::string> value_opts, std::vector<std::string> flag_opts);
    bool flag(const std::string &name) const;
    // The value of an option, or def when it is absent.
    std::string opt(const std::string &name, const std::string &def = "") const;
    bool has(const std::string &name) const;
    const std::vector<std::string> &positional() const { return pos_; }

private:
    std::vector<std::pair<std::string, std::string>> opts_;
    std::vector<std::string> flags_;
    std::vector<std::string> pos_;
};

uint64_t parse_uint(const std::string &what, const std::string &text, uint64_t max);

// A stored time as ISO-8601 UTC ("2026-12-22T16:51:48.123Z"), or "" for
// values below 2001 (relative counts, not dates) or past 2999.
std::string fmt_date(uint64_t ms);

struct command {
    const char *name;
    int (*run)(int, char **);
    const char *usage;
    const char *help;
};

struct tool_desc {
    const char *name;
    const command *commands;
    size_t count;
    const char *common; // the text after the commands: options, exit status
    // Names of the exit codes 0 .. count - 1 for errors given as JSON.
    const char *const *exit_names = nullptr;
    size_t exit_name_count = 0;
    const char *examples = nullptr; // command lines for the manual page, one a line
};

// --json may come before the command; the log options (prog_log.h)
// anywhere.
int run_tool(const tool_desc &tool, int argc, char **argv);

} // namespace orvex_tool
