// Per-file log levels and the line printer shared by every library.
#include "basekit.h"
#include "bk_log.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Keeps one process-wide table that ties log tags to level variables owned by their callers, and
// prints formatted lines to a sink or to stderr. Registering a tag applies the stored prefix rules
// to its variable; setting a level stores a rule and updates the tags already registered, so
// either order of calls works. One mutex guards the table and the output.
struct registry {
    std::mutex mu;
    std::vector<std::pair<std::string, int32_t *>> tags;
    std::vector<std::pair<std::string, int32_t>> levels; // prefix rules, in order
    bool env_read = false;
    printf_ex_sink_fn sink = nullptr;
    void *sink_ctx = nullptr;
};

registry &reg() {
    static registry r;
    return r;
}

bool starts_with(const std::string &s, const std::string &p) {
    // A tag shorter than the prefix compares unequal, and an empty prefix matches every tag.
    return s.compare(0, p.size(), p) == 0;
}

// Levels belong to their callers, who read them without our lock while
// another thread may set them here (printf_ex_level).
void store_level(int32_t *level, int32_t value) {
    std::atomic_ref<int32_t>(*level).store(value, std::memory_order_relaxed);
}

void apply_rules(registry &r, const std::string &tag, int32_t *level) {
    // No early exit: the last matching rule wins. With rules "" = 1 then "lib" = 3, tag "lib.x"
    // ends at 3; without a match the caller's value stays.
    for (auto &rule : r.levels)
        if (starts_with(tag, rule.first)) store_level(level, rule.second);
}

// A level by name or as a decimal number.
bool parse_level(const char *text, int32_t &out) {
    static const std::pair<const char *, int32_t> names[] = {
        {"off", 0}, {"error", 1}, {"warn", 2}, {"info", 3}, {"debug", 6}};
    for (auto &n : names)
        if (std::strcmp(text, n.first) == 0) {
            out = n.second;
            return true;
        }
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    // Rejects empty text, trailing characters as in "3x", and values outside 32 bits; out is then
    // untouched.
    if (end == text || *end != '\0' || errno != 0 || v < INT32_MIN || v > INT32_MAX) return false;
    out = static_cast<int32_t>(v);
    return true;
}

} // namespace

extern "C" int32_t printf_ex_init(const char *tag, int32_t *level) try {
    if (!tag || !level) return -1;
    registry &r = reg();
    std::lock_guard<std::mutex> lk(r.mu);
    if (!r.env_read) {
        r.env_read = true;
        if (const char *e = std::getenv("BASEKIT_LOG_LEVEL"); e && *e) {
            int32_t v = 0;
            if (parse_level(e, v))
                r.levels.insert(r.levels.begin(), {"", v});
            else
                std::fprintf(stderr, "basekit: BASEKIT_LOG_LEVEL=%s is not off, error, warn, info, debug "
                                     "or a number; ignored\n", e);
        }
    }
    bool known = false;
    for (auto &t : r.tags)
        if (t.first == tag && t.second == level) known = true;
    if (!known) r.tags.emplace_back(tag, level);
    apply_rules(r, tag, level);
    return 0;
} BASEKIT__CATCH(-1)

extern "C" void printf_ex_set_level(const char *prefix, int32_t level) try {
    registry &r = reg();
    std::string p = prefix ? prefix : "";
    std::lock_guard<std::mutex> lk(r.mu);
    r.levels.emplace_back(p, level);
    for (auto &t : r.tags)
        if (starts_with(t.first, p)) store_level(t.second, level);
} BASEKIT__CATCH_VOID

extern "C" void printf_ex_set_sink(printf_ex_sink_fn fn, void *ctx) try {
    registry &r = reg();
    std::lock_guard<std::mutex> lk(r.mu);
    r.sink = fn;
    r.sink_ctx = ctx;
} BASEKIT__CATCH_VOID

// Every other entry's failure line comes through here, so this one
// reports nothing of its own: a sink that throws loses its line (-1).
extern "C" int32_t printf_ex(const char *format, ...) try {
    if (!format) return -1;
    char small[512];
    std::va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0) return -1;
    std::string big;
    const char *line = small;
    if (static_cast<size_t>(n) >= sizeof small) {
        try {
            big.resize(static_cast<size_t>(n) + 1);
            va_start(ap, format);
            std::vsnprintf(big.data(), big.size(), format, ap);
            va_end(ap);
            line = big.data();
        } catch (const std::bad_alloc &) {
            n = sizeof small - 1; // no memory for the whole line: what fits
        }
    }
    registry &r = reg();
    std::lock_guard<std::mutex> lk(r.mu);
    if (r.sink) {
        r.sink(r.sink_ctx, line, static_cast<size_t>(n));
    } else {
        // Standard output belongs to the host's data (a piped MP4, JSON).
        std::fwrite(line, 1, static_cast<size_t>(n), stderr);
        std::fflush(stderr);
    }
    return n;
} catch (...) {
    return -1;
}
