// TOML through toml++: every key of the top table maps to one option.
#include "busapp_config.h"

#include <algorithm>
#include <toml++/toml.h>

namespace busapp_config {

namespace {

// Turns --config files into option words that a program can read as if they had been typed. load
// makes two words of each key in one file; expand keeps those words and the remaining arguments in
// separate lists and joins them once every file has loaded.
bool load(const std::string &path, const std::vector<std::string> &keys, std::vector<word> &out, std::string &err) {
    toml::table tbl;
    try {
        tbl = toml::parse_file(path);
    } catch (const toml::parse_error &e) {
        err = path + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description());
        return false;
    }
    for (auto &&[k, v] : tbl) {
        const std::string key(k.str());
        const std::string where = path + ":" + std::to_string(v.source().begin.line) + ": key " + key;
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
            err = where + ": unknown key";
            return false;
        }
        std::string text;
        // The exact form refuses a float or a boolean instead of converting it: a value of 80
        // gives the text 80, while 80.5 ends in the error below.
        if (auto s = v.value_exact<std::string>()) text = *s;
        else if (auto n = v.value_exact<int64_t>()) text = std::to_string(*n);
        else {
            err = where + ": takes a string or a whole number";
            return false;
        }
        out.push_back({"--" + key, where});
        out.push_back({text, where});
    }
    return true;
}

} // namespace

bool expand(int argc, char **argv, const std::vector<std::string> &keys, std::vector<word> &out, std::string &err) {
    std::vector<word> files, line;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a != "--config") {
            line.push_back({a, ""});
            continue;
        }
        if (i + 1 >= argc) {
            err = "--config needs a file";
            return false;
        }
        if (!load(argv[++i], keys, files, err)) return false;
    }
    // out is first written here, so a failed load leaves it as the caller passed it. With two
    // files, the later one's words come second.
    out = files;
    out.insert(out.end(), line.begin(), line.end());
    return true;
}

} // namespace busapp_config
