// What every installed program does with log lines: it takes -v/--verbose,
// -q/--quiet and --log-level LEVEL, sets the libraries' level itself
// (default: warnings and errors), and keeps its own messages on standard
// error whatever BASEKIT_LOG_LEVEL says. The libraries' lines of a call
// whose failure is an ordinary state the program handles (a blank image,
// a full bus, a peer not there yet) are held and dropped, shown only with
// --verbose.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvex_log {

// The options as --help shows them, one line each, indented by two.
extern const char k_options_help[];

// Takes the log options out of argv (up to a "--"), the last one given
// winning; argc is lowered by the words taken. False with err for a
// LEVEL that is not off, error, warn, info, debug or 0 to 6, or missing.
bool take_options(int &argc, char **argv, std::string &err);

// Sets the libraries' level (sysglue's too, which reads it from the
// environment) and routes their lines through the program. Without an
// option, BASEKIT_LOG_LEVEL when it names a level, else warnings. Once,
// after take_options; again only changes nothing.
void start();

int32_t level();  // the libraries' level
bool quiet();     // -q: the program's notes are left out
bool verbose();   // info or more: held lines are shown as they come

// text with every address of this process (0x and 9 to 16 hex digits)
// replaced: one in [base, base + size) by its offset "map+0x1c4", any
// other by "ptr". The libraries' lines pass through it below info level:
// a heap address tells a reader nothing and an attacker where the heap is.
std::string without_addresses(const std::string &text, uintptr_t base = 0, uint64_t size = 0);

// The program's informational line on standard error (as fprintf, the
// newline the caller's), left out with -q.
void note(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The libraries' lines this thread prints while one lives are held; they
// are printed when it ends unless drop() was called (the program reports
// the outcome itself). Nested holds hold into the outermost.
class held_lines {
public:
    held_lines();
    ~held_lines();
    held_lines(const held_lines &) = delete;
    held_lines &operator=(const held_lines &) = delete;
    void drop();

private:
    bool drop_ = false;
    size_t mark_ = 0; // the lines held before this one
};

} // namespace orvex_log
