// The TOML file through toml++; every value is turned into the text its
// option takes on the command line, so both are checked by one parser.
#include "app_config.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

namespace app_config {

namespace {

enum class kind {
    text,   // a string
    path,   // a string, relative to the file's folder
    whole,  // an integer
    size,   // a string such as "16M", or an integer of bytes
    number, // an integer or a float
    age,    // a string such as "7d", or an integer of seconds
    flag,   // a boolean: true gives the option (without a value)
    input,  // a string: a URL, "-", or a path relative to the file's folder
};

struct key_spec {
    const char *key;
    kind k;
};

// Every program's keys: a file names both and each reads its own.
const std::map<std::string, std::vector<key_spec>> &programs() {
    static const std::map<std::string, std::vector<key_spec>> all = {
        {"recorder",
         {{"bus", kind::text}, {"store", kind::path}, {"size", kind::size}, {"cluster", kind::size},
          {"flush", kind::whole}, {"pack", kind::whole}, {"capture", kind::whole}, {"trace", kind::whole}, {"max-age", kind::age}}},
        {"capture",
         {{"bus", kind::text}, {"video", kind::path}, {"audio", kind::path}, {"speed", kind::number},
          {"base", kind::whole}, {"wait", kind::whole}, {"name", kind::text}, {"input", kind::input},
          {"rtsp-transport", kind::text}, {"user", kind::text}, {"password-file", kind::path},
          {"open-timeout", kind::whole}, {"stall-timeout", kind::whole}, {"retry-max", kind::whole},
          {"verbose", kind::flag}}},
    };
    return all;
}

// A top key may be both a program's table and an option (the recorder's
// --capture): a table is the program's, any other value the option.
bool is_option(const std::string &program, const std::string &key) {
    for (const key_spec &s : programs().at(program))
        if (key == s.key) return true;
    return false;
}

const char *wanted(kind k) {
    switch (k) {
    case kind::text: return "a string";
    case kind::path: return "a string (a path)";
    case kind::whole: return "a whole number";
    case kind::size: return "a string or a whole number (a size: \"16M\" or bytes)";
    case kind::number: return "a number";
    case kind::age: return "a string or a whole number (an age: \"7d\" or seconds)";
    case kind::flag: return "a boolean";
    case kind::input: return "a string (a URL or a path)";
    }
    return "";
}

const char *type_name(toml::node_type t) {
    switch (t) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "nothing";
    }
}

std::string place(const std::string &file, const toml::source_region &src) {
    return file + ":" + std::to_string(src.begin.line);
}

// The value's text as the option takes it, or false when its type is not the key's.
bool text_of(const toml::node &v, kind k, const std::filesystem::path &folder, std::string &out) {
    if (k == kind::flag) {
        if (!v.as_boolean()) return false;
        out = v.as_boolean()->get() ? "true" : "";
        return true;
    }
    if (auto s = v.as_string()) {
        if (k == kind::whole || k == kind::number) return false;
        out = s->get();
        const bool url = out == "-" || out.find("://") != std::string::npos;
        if ((k == kind::path || (k == kind::input && !url)) && !out.empty() && out[0] != '/')
            out = (folder / out).lexically_normal().string();
        return true;
    }
    if (auto i = v.as_integer()) {
        if (k == kind::text || k == kind::path || k == kind::input) return false;
        out = std::to_string(i->get());
        return true;
    }
    if (auto f = v.as_floating_point()) {
        if (k != kind::number) return false;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", f->get());
        out = buf;
        return true;
    }
    return false;
}

} // namespace

bool read_file(const std::string &file, const std::string &program, std::vector<setting> &out, std::string &err,
               const std::string &camera) {
    {
        std::ifstream probe(file);
        if (!probe) {
            err = file + ": " + std::strerror(errno ? errno : ENOENT);
            return false;
        }
        std::error_code ec;
        if (!std::filesystem::is_regular_file(file, ec)) {
            err = file + ": not a file";
            return false;
        }
    }
    toml::table doc;
    try {
        doc = toml::parse_file(file);
    } catch (const toml::parse_error &e) {
        err = place(file, e.source()) + ": " + std::string(e.description());
        return false;
    }
    const std::filesystem::path folder = std::filesystem::absolute(file).parent_path();
    // One key and its value: "table" names the program whose option it is.
    auto take = [&](const std::string &table, const std::string &k, const std::string &shown, const toml::node &value,
                    const toml::source_region &src) {
        const std::string where = place(file, src) + ": key " + shown;
        const key_spec *ks = nullptr;
        for (const key_spec &s : programs().at(table))
            if (k == s.key) ks = &s;
        if (!ks) {
            err = where + ": unknown key";
            return false;
        }
        std::string text;
        if (!text_of(value, ks->k, folder, text)) {
            err = where + ": takes " + wanted(ks->k) + ", not " + type_name(value.type());
            return false;
        }
        if (table == program && ks->k == kind::flag) {
            if (!text.empty()) out.push_back({"--" + k, "", where, false});
        } else if (table == program) {
            out.push_back({"--" + k, text, where, true});
        }
        return true;
    };
    // [[camera]] tables, one per camera, each with capture's keys and a
    // name: capture takes the one --name picks, after the other keys.
    std::vector<setting> picked;
    std::vector<std::string> names;
    bool named = false;
    auto cameras = [&](const toml::array &list, const toml::source_region &src) {
        for (const toml::node &n : list) {
            const toml::table *t = n.as_table();
            if (!t) {
                err = place(file, src) + ": key camera: takes tables ([[camera]]), not " + type_name(n.type());
                return false;
            }
            const toml::node *nm = t->get("name");
            if (!nm || !nm->as_string()) {
                err = place(file, t->source()) + ": [[camera]]: needs a name (a string)";
                return false;
            }
            const std::string cam = nm->as_string()->get();
            if (std::find(names.begin(), names.end(), cam) != names.end()) {
                err = place(file, nm->source()) + ": [[camera]]: the name " + cam + " is given twice";
                return false;
            }
            names.push_back(cam);
            std::vector<setting> mine;
            std::swap(mine, out);
            for (auto &&[key, value] : *t)
                if (!take("capture", std::string(key.str()), "camera." + std::string(key.str()), value, key.source())) {
                    std::swap(mine, out);
                    return false;
                }
            std::swap(mine, out);
            if (program == "capture" && cam == camera) {
                picked = std::move(mine);
                named = true;
            }
        }
        return true;
    };
    for (auto &&[name, node] : doc) {
        const std::string top(name.str());
        const toml::table *t = node.as_table();
        // A [recorder] or [capture] table; any other key is the reading
        // program's own option (a file of one program).
        if (top == "camera" && node.as_array()) {
            if (!cameras(*node.as_array(), name.source())) return false;
        } else if (programs().count(top) && t) {
            for (auto &&[key, value] : *t)
                if (!take(top, std::string(key.str()), top + "." + std::string(key.str()), value, key.source()))
                    return false;
        } else if (programs().count(top) && !is_option(program, top)) {
            err = place(file, name.source()) + ": key " + top + ": takes a table, not " + type_name(node.type());
            return false;
        } else if (!take(program, top, top, node, name.source())) {
            return false;
        }
    }
    if (program == "capture" && !names.empty() && !named) {
        std::string list;
        for (const std::string &n : names) list += (list.empty() ? "" : ", ") + n;
        err = file + ": " + (camera.empty() ? "lists cameras (" + list + "): pick one with --name"
                                            : "lists no camera named " + camera + " (it lists " + list + ")");
        return false;
    }
    out.insert(out.end(), picked.begin(), picked.end());
    return true;
}

bool gather(int argc, char **argv, const std::string &program, const std::vector<std::string> &valued,
            std::vector<setting> &out, std::string &err) {
    std::vector<setting> line;
    std::string config;
    for (int i = 1; i < argc; ++i) {
        setting s{argv[i], "", "", false};
        bool takes = false;
        for (const std::string &o : valued) takes = takes || s.option == o;
        if (takes) {
            if (i + 1 >= argc) {
                err = s.option + " needs a value";
                return false;
            }
            s.value = argv[++i];
            s.has_value = true;
        }
        if (s.option == "--config") {
            if (!config.empty()) {
                err = "--config is given twice";
                return false;
            }
            config = s.value;
            if (config.empty()) {
                err = "--config needs a file";
                return false;
            }
            continue;
        }
        line.push_back(std::move(s));
    }
    out.clear();
    // The camera a file's [[camera]] tables are picked by: the command line's --name.
    std::string camera;
    for (const setting &s : line)
        if (s.option == "--name") camera = s.value;
    if (!config.empty() && !read_file(config, program, out, err, camera)) return false;
    out.insert(out.end(), line.begin(), line.end());
    return true;
}

} // namespace app_config
