// Prints a program's help in the shape help2man makes a page of: "Usage:"
// and "or:" lines become the synopsis, "Heading:" lines sections, and
// "  --opt VALUE  text" lines the entries of a section.
#include "prog_help.h"

#include <cstdio>
#include <string>

#include "prog_log.h"

namespace orvex_tool {

namespace {

void lines(const char *text, const char *indent) {
    const std::string t = text ? text : "";
    for (size_t p = 0; p < t.size();) {
        size_t e = t.find('\n', p);
        if (e == std::string::npos) e = t.size();
        std::printf("%s%s\n", indent, t.substr(p, e - p).c_str());
        p = e + 1;
    }
}

void options(const option_doc *o, size_t n, const char *indent) {
    for (size_t i = 0; i < n; ++i) std::printf("%s%-24s  %s\n", indent, o[i].words, o[i].text);
}

// The synopsis wants one line: a usage folded over lines is joined.
std::string one_line(const char *usage) {
    std::string u;
    bool folding = false;
    for (const char *c = usage; *c; ++c) {
        if (*c == '\n') {
            folding = true;
            continue;
        }
        if (folding && *c == ' ') continue;
        if (folding) u += ' ';
        folding = false;
        u += *c;
    }
    return u;
}

} // namespace

void print_manual(const program_doc &d) {
    for (size_t i = 0; i < d.command_count; ++i)
        std::printf("%s %s [-v|-q|--log-level LEVEL] %s\n", i ? "  or: " : "Usage:", d.name,
                    one_line(d.commands[i].usage).c_str());
    std::printf("  or:  %s --help\n  or:  %s --version\n\n", d.name, d.name);
    lines(d.description, "");
    if (d.command_count > 1) {
        std::printf("\nCommands:\n");
        for (size_t i = 0; i < d.command_count; ++i) {
            const command_doc &c = d.commands[i];
            std::printf("  %s %s\n", d.name, one_line(c.usage).c_str());
            lines(c.text, "        ");
            // Its options as entries of their own, a paragraph after its text.
            if (c.option_count) std::printf("\n");
            options(c.options, c.option_count, "  ");
            std::printf("\n");
        }
    }
    std::printf("\nOptions:\n");
    if (d.command_count == 1) options(d.commands[0].options, d.commands[0].option_count, "  ");
    options(d.options, d.option_count, "  ");
    std::printf("%-26s %s\n%-26s %s\n", "  --help", "what the program does and takes", "  --version",
                "the program's name and the kit's version");
    std::printf("\nLog options:\n%s", orvex_log::k_options_help);
    std::printf("\nExit status:\n");
    lines(d.exit_status, "");
    print_examples(d.examples);
}

void print_examples(const char *examples) {
    if (!examples) return;
    // One paragraph each, so that no two lines are run together.
    std::printf("\nExamples:\n");
    const std::string ex = examples;
    for (size_t p = 0; p < ex.size();) {
        size_t e = ex.find('\n', p);
        if (e == std::string::npos) e = ex.size();
        std::printf("%s\n\n", ex.substr(p, e - p).c_str());
        p = e + 1;
    }
}

} // namespace orvex_tool
