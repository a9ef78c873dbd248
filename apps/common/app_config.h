// The programs' settings: their command line, and the TOML file --config
// names, whose keys are the long options without their dashes: at the top
// for a file of one program, or in a table per program ([recorder],
// [capture]) for a file of both. The file's settings come first, so a
// command-line option overrides the file's.
#pragma once

#include <string>
#include <vector>

namespace app_config {

// One option and its value, and where it was given.
struct setting {
    std::string option; // "--size"
    std::string value;  // its text; empty for an option without one
    std::string where;  // "FILE:LINE: key recorder.size" for the file's, empty for the command line's
    bool has_value = false;
};

// The settings of program ("recorder", "capture") in the TOML file: its
// top keys and every key of every program's table checked (unknown keys
// and values of the wrong type refused), relative paths taken from the
// file's folder. [[camera]] tables (capture's keys, a name each) list
// cameras: capture takes the keys of the one named camera after the
// others, and refuses a file that lists cameras without naming one.
// False with err "FILE:LINE: key K: why" (or "FILE: why").
bool read_file(const std::string &file, const std::string &program, std::vector<setting> &out, std::string &err,
               const std::string &camera = "");

// The command line as settings, in its order: valued lists the options
// that take a value, "--config FILE" included, whose file's settings are
// put in front. False with err (an option without its value, an unreadable
// or bad file, --config twice).
bool gather(int argc, char **argv, const std::string &program, const std::vector<std::string> &valued,
            std::vector<setting> &out, std::string &err);

// err with where in front, as the programs report a bad setting.
inline std::string at(const setting &s, const std::string &err) { return s.where.empty() ? err : s.where + ": " + err; }

} // namespace app_config
