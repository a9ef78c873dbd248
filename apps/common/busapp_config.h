// A program's options from a TOML file (--config FILE): each key is an
// option's name without its dashes, each value a string or a whole number.
// The file's options come first, so the command line overrides them.
#pragma once

#include <string>
#include <vector>

namespace busapp_config {

struct word {
    std::string text;
    std::string where; // "FILE:LINE: key K" for a word from the file, else empty
};

// argv[1..] with every --config FILE replaced by the file's options, put in
// front of the command line's. false with err ("FILE:LINE: ...") for a file
// that cannot be read or parsed, an unknown key or a value of the wrong kind.
bool expand(int argc, char **argv, const std::vector<std::string> &keys, std::vector<word> &out, std::string &err);

} // namespace busapp_config
