// Splitting a command line into words, so a child runs without a shell:
// nothing in the text is ever expanded or executed as shell syntax.
#include "sysglue_internal.h"

#include <cstring>

bool sysglue__split_command(const char *command, std::vector<std::string> &words) {
    words.clear();
    if (!command) return false;
    std::string word;
    bool in_word = false;
    for (const char *p = command; *p; ++p) {
        const char c = *p;
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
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
