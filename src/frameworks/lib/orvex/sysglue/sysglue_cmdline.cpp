// Splitting a command line into words, so a child runs without a shell:
// nothing in the text is ever expanded or executed as shell syntax.
#include "sysglue_internal.h"

#include <cstring>

// Blanks are those of the shell's default IFS; '\r' is an ordinary
// character there, so a line from a CRLF file keeps it in its last word.
// A backslash before a newline joins the lines (outside single quotes),
// as the shell does, rather than putting a newline into the word.
bool sysglue__split_command(const char *command, std::vector<std::string> &words) {
    words.clear();
    if (!command) return false;
    std::string word;
    bool in_word = false;
    for (const char *p = command; *p; ++p) {
        const char c = *p;
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
            continue;
        }
        if (c == '\\' && p[1] == '\n') {
            ++p;
            continue;
        }
        in_word = true;
        if (c == '\'') {
            const char *end = strchr(p + 1, '\'');
            if (!end) return false;
            word.append(p + 1, static_cast<size_t>(end - p - 1));
            p = end;
        } else if (c == '"') {
            for (++p;; ++p) {
                if (!*p) return false;
                if (*p == '"') break;
                if (*p == '\\' && p[1] == '\n') {
                    ++p;
                    continue;
                }
                if (*p == '\\' && p[1] && strchr("\"\\$`", p[1])) ++p;
                word += *p;
            }
        } else if (c == '\\') {
            if (!p[1]) return false;
            word += *++p;
        } else {
            word += c;
        }
    }
    if (in_word) words.push_back(word);
    return true;
}
