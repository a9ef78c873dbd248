// The manual-page form of a program's help (--help-all, which help2man
// reads at build time): a synopsis line per command, the description,
// each command's options, the options every command takes, the log
// options, and examples.
#pragma once

#include <cstddef>

namespace orvex_tool {

struct option_doc {
    const char *words; // "--bus KEY"
    const char *text;  // one line
};

struct command_doc {
    const char *usage; // "export --from T --to T [--force] OUT.mp4", or the options of a program without commands
    const char *text;  // what it does, lines ended by '\n'; may be null
    const option_doc *options;
    size_t option_count;
};

struct program_doc {
    const char *name;
    const char *description; // lines ended by '\n'
    const command_doc *commands;
    size_t command_count;
    const option_doc *options; // taken by every command
    size_t option_count;
    const char *exit_status; // lines ended by '\n'
    const char *examples;    // command lines, one a line
};

void print_manual(const program_doc &doc);
// The "Examples:" section of command lines, one a line (null: none).
void print_examples(const char *examples);

} // namespace orvex_tool
