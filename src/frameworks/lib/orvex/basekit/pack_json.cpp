// Records as JSON objects: export as text, import from a parsed value.
#include "json_internal.h"
#include "bk_log.h"
#include "pack_internal.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace {

pack::log_file g_log{"lib.orvex.basekit.pack_json", "src/frameworks/lib/orvex/basekit/pack_json", 6, {}};

using json = nlohmann::json;

// Days since 1970-01-01 of a civil date and back (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // The year is taken to start in March, so January and February belong to the year before and a
    // leap day comes last. 1970-01-01 gives y 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
    // 146097 + 135080 is 719468, so the result is 0.
    y -= m <= 2;
    // An era is 400 years, or 146097 days. C++ division rounds toward zero, so 399 is taken off a
    // negative year first to round down: -1 gives era -1, and yoe stays in 0..399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // (153 * month + 2) / 5 is the number of days before a month counted from March as 0: April is
    // 1 and gives 155 / 5 = 31.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t *y, unsigned *m, unsigned *d) {
    z += 719468;
    // Rounds down for negative days too, as in days_from_civil, which keeps doe in 0..146096.
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // The terms take the leap days out before the division by 365. On the last day of an era,
    // 146096, they give (146096 - 100 + 4 - 1) / 365 = 399; without the last term it would be 400,
    // a year outside the era.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Inverse of the month formula above: doy 306 gives 1532 / 153 = 10, which is January, and the
    // day is 306 - 306 + 1 = 1. January and February then add one to the year again.
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Length of the valid UTF-8 sequence at p (at most n bytes), or 0.
size_t utf8_length(const uint8_t *p, size_t n) {
    // Reads p[0] without a check, so n must be at least 1.
    uint8_t c = p[0];
    size_t len;
    // Bounds for the second byte only. The narrower ones below shut out overlong forms (after E0
    // and F0), the surrogates D800 to DFFF (after ED) and code points above 10FFFF (after F4).
    uint8_t lo = 0x80, hi = 0xBF;
    if (c < 0x80) return 1;
    // C0 and C1 could only start overlong forms, so they end in the 0 at the bottom, as do stray
    // continuation bytes and F5 to FF.
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    else return 0;
    // The length test must come first: it keeps p[1] and the loop below inside the n bytes.
    if (n < len || p[1] < lo || p[1] > hi) return 0;
    for (size_t k = 2; k < len; ++k)
        if (p[k] < 0x80 || p[k] > 0xBF) return 0;
    return len;
}

// A null out only counts: room is then the limit of the count.
struct writer : pack::walk_state {
    char *out;
    uint64_t room;
    uint64_t n = 0;
    bool pretty;
    // Indentation only. The nesting limit is checked against the depth argument instead.
    int level = 0;

    writer(char *o, uint64_t r, bool p) : out(o), room(r), pretty(p) {}

    bool put(const char *s, size_t len) {
        if (n + len >= room) return fail(PACK_ERR_ROOM, "room too small");
        if (out) std::memcpy(out + n, s, len);
        n += len;
        return true;
    }
    bool put(char c) { return put(&c, 1); }
    bool put(const char *s) { return put(s, std::strlen(s)); }
    bool newline() {
        if (!pretty) return true;
        if (!put('\n')) return false;
        for (int i = 0; i < level; ++i)
            if (!put("  ", 2)) return false;
        return true;
    }

    // Used for field names as well as string values, so both get the same escaping. An empty
    // string gives just the two quotes and p is not read.
    bool text(const uint8_t *p, size_t len) {
        if (!put('"')) return false;
        size_t i = 0;
        while (i < len) {
            size_t run = i;
            // Plain bytes go out in one copy.
            while (run < len && p[run] >= 0x20 && p[run] < 0x80 && p[run] != '"' && p[run] != '\\') ++run;
            if (run > i && !put(reinterpret_cast<const char *>(p + i), run - i)) return false;
            i = run;
            if (i >= len) break;
            uint8_t c = p[i];
            char esc[8];
            if (c == '"' || c == '\\') {
                esc[0] = '\\';
                esc[1] = static_cast<char>(c);
                if (!put(esc, 2)) return false;
                ++i;
            } else if (c < 0x20) {
                const char *named = c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : c == '\b' ? "\\b" : c == '\f' ? "\\f" : nullptr;
                if (named) {
                    if (!put(named, 2)) return false;
                } else {
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    if (!put(esc, 6)) return false;
                }
                ++i;
            } else if (size_t u = utf8_length(p + i, len - i)) {
                // A valid sequence is copied unescaped and skipped whole, so its continuation
                // bytes are not tested on their own.
                if (!put(reinterpret_cast<const char *>(p + i), u)) return false;
                i += u;
            } else {
                // Not UTF-8: the byte as the code point of the same value.
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                if (!put(esc, 6)) return false;
                // Only one byte is passed over, so a valid character right after a bad byte is
                // still recognised.
                ++i;
            }
        }
        return put('"');
    }

    template <typename T> bool number(T v) {
        char buf[64];
        // to_chars ignores the locale and prints the 8-bit types as numbers, not characters. A
        // 64-bit integer takes at most 20 characters, so the result needs no check.
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        return put(buf, static_cast<size_t>(r.ptr - buf));
    }

    template <typename T> bool real(T v) {
        // JSON has no literals for these values, so they go out as strings; reader::real accepts
        // the same three spellings.
        if (std::isnan(v)) return put("\"NaN\"");
        if (std::isinf(v)) return put(v > 0 ? "\"Infinity\"" : "\"-Infinity\"");
        char buf[64];
        // The shortest text that reads back as the same T. This is why float32 is not widened to
        // double first: 0.1f prints as 0.1, not with the extra digits of its double value.
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        size_t len = static_cast<size_t>(r.ptr - buf);
        // Keep it a float when read back (and -0 its sign).
        if (!std::memchr(buf, '.', len) && !std::memchr(buf, 'e', len)) {
            // The value 3 prints as "3" and becomes "3.0"; 1e+30 already has an exponent and stays
            // as it is.
            buf[len++] = '.';
            buf[len++] = '0';
        }
        return put(buf, len);
    }

    bool date(uint64_t ms) {
        // ms is unsigned, so no date lies before 1970. For 90061001 the day is 1 and 3661001 ms
        // remain, which gives 1970-01-02T01:01:01.001Z.
        int64_t days = static_cast<int64_t>(ms / 86400000u);
        uint64_t in_day = ms % 86400000u;
        int64_t y;
        unsigned mo, d;
        civil_from_days(days, &y, &mo, &d);
        char buf[64];
        int len = std::snprintf(buf, sizeof buf, "\"%04lld-%02u-%02uT%02u:%02u:%02u.%03uZ\"", static_cast<long long>(y),
                                mo, d, static_cast<unsigned>(in_day / 3600000u),
                                static_cast<unsigned>(in_day / 60000u % 60u), static_cast<unsigned>(in_day / 1000u % 60u),
                                static_cast<unsigned>(in_day % 1000u));
        return put(buf, static_cast<size_t>(len));
    }

    bool bytes(const uint8_t *p, uint32_t len) {
        uint64_t need = (uint64_t{len} + 2) / 3 * 4;
        if (n + need + 2 >= room) return fail(PACK_ERR_ROOM, "room too small");
        if (!put('"')) return false;
        int32_t w = out ? basex_encode(p, len, out + n, static_cast<uint32_t>(room - n), 0, 1)
                        : static_cast<int32_t>(need);
        if (w < 0) return fail(PACK_ERR_ROOM, "room too small");
        n += static_cast<uint64_t>(w);
        return put('"');
    }

    // Writes one value that starts at v. The numbers are copied out with memcpy, so v needs no
    // alignment.
    bool value(const pack_def *def, const uint8_t *v, int depth) {
        switch (def->kind) {
        case PACK_KIND_uint8: return number(*v);
        case PACK_KIND_int8: return number(static_cast<int8_t>(*v));
        case PACK_KIND_uint16: { uint16_t x; std::memcpy(&x, v, 2); return number(x); }
        case PACK_KIND_int16: { int16_t x; std::memcpy(&x, v, 2); return number(x); }
        case PACK_KIND_uint32: return number(pack::rd32(v));
        case PACK_KIND_int32: return number(static_cast<int32_t>(pack::rd32(v)));
        case PACK_KIND_uint64: return number(pack::rd64(v));
        case PACK_KIND_int64: return number(static_cast<int64_t>(pack::rd64(v)));
        case PACK_KIND_float32: { float x; std::memcpy(&x, v, 4); return real(x); }
        case PACK_KIND_float64: { double x; std::memcpy(&x, v, 8); return real(x); }
        case PACK_KIND_date: return date(pack::rd64(v));
        case PACK_KIND_ip: {
            char buf[20];
            int len = std::snprintf(buf, sizeof buf, "\"%u.%u.%u.%u\"", v[0], v[1], v[2], v[3]);
            return put(buf, static_cast<size_t>(len));
        }
        case PACK_KIND_bytes:
        case PACK_KIND_lenstr: {
            uint32_t len = pack::rd32(v);
            const auto *p = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(pack::slot_ptr(v)));
            // A null pointer is accepted with a length of 0; only a count without data is an
            // error.
            if (len && !p) return fail(PACK_ERR_PARAM, "null pointer with a count");
            return def->kind == PACK_KIND_bytes ? bytes(p, len) : text(p, len);
        }
        case PACK_KIND_record: return record(def, v, depth + 1);
        default: return fail(PACK_ERR_PARAM, "unknown kind");
        }
    }

    bool record(const pack_def *def, const uint8_t *r, int depth) {
        // The top record has depth 0 and each record inside another adds one; arrays add nothing
        // themselves. The limit also ends the walk when an array's pointer leads back to a record
        // that contains it.
        if (depth > PACK_MAX_DEPTH) return fail(PACK_ERR_DEPTH, "nesting beyond the depth limit");
        if (!pack::def_usable(def)) return fail(PACK_ERR_PARAM, "unusable def");
        if (!put('{')) return false;
        ++level;
        for (uint32_t i = 0; i < def->field_counts; ++i) {
            // The field stays on the where path when the chain below fails, as the return skips
            // the pop. The log line can then name the field that failed.
            const pack_field &f = def->fields[i];
            where.push(&f);
            if ((i && !put(',')) || !newline() ||
                !text(reinterpret_cast<const uint8_t *>(f.name.data), f.name.len) || !put(pretty ? ": " : ":") ||
                !field(f, r + f.offset, depth))
                return false;
            where.pop();
        }
        --level;
        // The level is already lowered, so the closing brace lines up with the line that opened
        // the record. A record without fields stays {} even when pretty.
        if (def->field_counts && !newline()) return false;
        return put('}');
    }

    bool field(const pack_field &f, const uint8_t *at, int depth) {
        // A single value lies in the record itself; an array has only a slot there, with the count
        // and a pointer to the elements.
        if (!pack::is_array(f)) return value(f.def, at, depth);
        uint32_t count = pack::rd32(at);
        // Checked before the elements are touched, so a count outside the field's bounds reads
        // nothing through the pointer.
        if (count < f.min_counts || count > f.max_counts) return fail(PACK_ERR_COUNT, "count outside min..max");
        const auto *p = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(pack::slot_ptr(at)));
        if (count && !p) return fail(PACK_ERR_PARAM, "null pointer with a count");
        if (!put('[')) return false;
        for (uint32_t k = 0; k < count; ++k) {
            where.set_index(k);
            // The elements stay on one line even when pretty, though records among them break
            // lines of their own. The offset is computed in 64 bits because count times size may
            // not fit in 32.
            if ((k && !put(pretty ? ", " : ",")) || !value(f.def, p + uint64_t{k} * f.def->size, depth)) return false;
        }
        where.set_index(-1);
        return put(']');
    }
};

// Reads digits [p, p + count) as a number; false if any is not a digit.
bool digits(const char *p, size_t count, unsigned *v) {
    // There is no overflow check: the callers pass at most 9 digits, and 999999999 fits in 32
    // bits.
    unsigned x = 0;
    for (size_t i = 0; i < count; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        x = x * 10 + static_cast<unsigned>(p[i] - '0');
    }
    *v = x;
    return true;
}

// "YYYY-MM-DDThh:mm:ss[.mmm]Z", the year 1970 or later with 4 or more digits.
bool parse_date(const std::string &s, uint64_t *ms) {
    size_t dash = s.find('-');
    // The first dash ends the year. A leading minus sign puts it at 0 and is refused here.
    if (dash == std::string::npos || dash < 4 || dash > 9) return false;
    unsigned year, mo, d, h, mi, sec, milli = 0;
    if (!digits(s.data(), dash, &year)) return false;
    const char *p = s.data() + dash;
    size_t rest = s.size() - dash;
    // What follows the year has a fixed length: -MM-DDThh:mm:ssZ is 16 characters and .mmm adds 4.
    // Knowing it makes the fixed positions read below valid.
    if (rest != 16 && rest != 20) return false;
    if (p[0] != '-' || p[3] != '-' || p[6] != 'T' || p[9] != ':' || p[12] != ':' || s.back() != 'Z') return false;
    if (!digits(p + 1, 2, &mo) || !digits(p + 4, 2, &d) || !digits(p + 7, 2, &h) || !digits(p + 10, 2, &mi) ||
        !digits(p + 13, 2, &sec))
        return false;
    if (rest == 20 && (p[15] != '.' || !digits(p + 16, 3, &milli))) return false;
    // Seconds stop at 59, so a leap second written as 60 is refused. The month must be checked
    // here before it indexes mdays.
    if (year < 1970 || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || sec > 59) return false;
    static const unsigned mdays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 is a leap year by the 400 rule; 2100 is not.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (d > mdays[mo - 1] || (mo == 2 && d == 29 && !leap)) return false;
    // The year is at least 1970, so the day count is not negative and the cast keeps its value.
    uint64_t days = static_cast<uint64_t>(days_from_civil(year, mo, d)), day_ms;
    uint64_t in_day = (h * 3600u + mi * 60u + sec) * 1000ull + milli;
    // Past the 64-bit range of milliseconds (in the year 584556019).
    return !__builtin_mul_overflow(days, uint64_t{86400000}, &day_ms) && !__builtin_add_overflow(day_ms, in_day, ms);
}

// Takes four decimal parts of one to three digits, without leading zeros: "0" passes, "01" does
// not. A fourth digit is left unread and then fails the test for the dot. Parts are stored as they
// are read, so ip may be partly written on failure.
bool parse_ip(const std::string &s, uint8_t ip[4]) {
    size_t i = 0;
    for (int k = 0; k < 4; ++k) {
        if (k && (i >= s.size() || s[i++] != '.')) return false;
        size_t start = i;
        unsigned v = 0;
        while (i < s.size() && i - start < 3 && s[i] >= '0' && s[i] <= '9') v = v * 10 + static_cast<unsigned>(s[i++] - '0');
        if (i == start || v > 255 || (s[start] == '0' && i - start > 1)) return false;
        ip[k] = static_cast<uint8_t>(v);
    }
    // Refuses text after the fourth part.
    return i == s.size();
}

struct reader : pack::out_area {
    using out_area::out_area;

    void store(uint64_t at, const void *src, size_t len) {
        if (out) std::memcpy(out + at, src, len);
    }
    void slot(uint64_t at, uint32_t counts, uint64_t part) {
        if (out) pack::set_slot(out + at, counts, counts ? reinterpret_cast<uintptr_t>(out + part) : 0);
    }

    bool integer(const json &v, uint32_t kind, uint64_t at) {
        if (!v.is_number_integer()) return fail(PACK_ERR_VALUE, "not an integer");
        bool is_signed = kind == PACK_KIND_int8 || kind == PACK_KIND_int16 || kind == PACK_KIND_int32 || kind == PACK_KIND_int64;
        uint32_t width = pack::basic_size(kind);
        uint64_t bits;
        if (v.is_number_unsigned()) {
            uint64_t u = v.get<uint64_t>();
            uint64_t max = width == 8 ? (is_signed ? uint64_t{INT64_MAX} : UINT64_MAX)
                                      : (uint64_t{1} << (width * 8 - (is_signed ? 1 : 0))) - 1;
            if (u > max) return fail(PACK_ERR_VALUE, "number out of the field's range");
            bits = u;
        } else {
            int64_t s = v.get<int64_t>();
            if (s < 0) {
                if (!is_signed) return fail(PACK_ERR_VALUE, "number out of the field's range");
                int64_t min = width == 8 ? INT64_MIN : -(int64_t{1} << (width * 8 - 1));
                if (s < min) return fail(PACK_ERR_VALUE, "number out of the field's range");
            } else if (width < 8 && static_cast<uint64_t>(s) > (uint64_t{1} << (width * 8 - (is_signed ? 1 : 0))) - 1) {
                return fail(PACK_ERR_VALUE, "number out of the field's range");
            }
            bits = static_cast<uint64_t>(s);
        }
        store(at, &bits, width); // little-endian: the low bytes
        return true;
    }

    bool real(const json &v, uint32_t kind, uint64_t at) {
        double d;
        if (v.is_number()) {
            d = v.get<double>();
        } else if (v.is_string()) {
            const std::string &s = v.get_ref<const std::string &>();
            if (s == "NaN") d = std::numeric_limits<double>::quiet_NaN();
            else if (s == "Infinity") d = std::numeric_limits<double>::infinity();
            else if (s == "-Infinity") d = -std::numeric_limits<double>::infinity();
            else return fail(PACK_ERR_VALUE, "not a number");
        } else {
            return fail(PACK_ERR_VALUE, "not a number");
        }
        if (kind == PACK_KIND_float64) {
            store(at, &d, 8);
            return true;
        }
        // From 2^128 - 2^103 on, a double would round to infinity as a float.
        if (std::isfinite(d) && std::fabs(d) >= 0x1.ffffffp+127)
            return fail(PACK_ERR_VALUE, "number out of the field's range");
        float f = static_cast<float>(d);
        store(at, &f, 4);
        return true;
    }

    bool string(const json &v, uint32_t kind, uint64_t slot_at) {
        if (!v.is_string()) return fail(PACK_ERR_VALUE, "not a string");
        const std::string &s = v.get_ref<const std::string &>();
        if (s.size() > 0x7FFFFFF0u) return fail(PACK_ERR_VALUE, "string too long");
        if (kind == PACK_KIND_lenstr) {
            if (s.empty()) return slot(slot_at, 0, 0), true;
            uint64_t at;
            if (!place(s.size() + 1, &at)) return false;
            store(at, s.data(), s.size());
            slot(slot_at, static_cast<uint32_t>(s.size()), at);
            return true;
        }
        if (s.size() % 4) return fail(PACK_ERR_VALUE, "bytes not in base-64");
        // Exactly the decoded bytes are placed (the padding takes none), so
        // the size returned is the room that works.
        const size_t pad = s.empty() ? 0 : s.back() != '=' ? 0 : s[s.size() - 2] == '=' ? 2 : 1;
        const uint64_t n = s.size() / 4 * 3 - pad;
        if (n == 0) return slot(slot_at, 0, 0), true;
        uint64_t at;
        if (!place(n, &at)) return false;
        std::vector<uint8_t> counted;
        if (!out) counted.resize(n); // a count still checks the text
        uint8_t *to = out ? out + at : counted.data();
        int32_t w = basex_decode(s.data(), static_cast<uint32_t>(s.size()), to, static_cast<uint32_t>(n), 1);
        if (w < 0 || static_cast<uint64_t>(w) != n) return fail(PACK_ERR_VALUE, "bytes not in base-64");
        slot(slot_at, static_cast<uint32_t>(w), at);
        return true;
    }

    bool value(const pack_def *def, const json &v, uint64_t at, int depth) {
        switch (def->kind) {
        case PACK_KIND_float32:
        case PACK_KIND_float64: return real(v, def->kind, at);
        case PACK_KIND_date: {
            uint64_t ms;
            if (!v.is_string() || !parse_date(v.get_ref<const std::string &>(), &ms))
                return fail(PACK_ERR_VALUE, "not a date of the form YYYY-MM-DDThh:mm:ss.mmmZ");
            store(at, &ms, 8);
            return true;
        }
        case PACK_KIND_ip: {
            uint8_t ip[4];
            if (!v.is_string() || !parse_ip(v.get_ref<const std::string &>(), ip))
                return fail(PACK_ERR_VALUE, "not a dotted quad");
            store(at, ip, 4);
            return true;
        }
        case PACK_KIND_bytes:
        case PACK_KIND_lenstr: return string(v, def->kind, at);
        case PACK_KIND_record: return record(def, v, at, depth + 1);
        default: return integer(v, def->kind, at);
        }
    }

    bool record(const pack_def *def, const json &obj, uint64_t at, int depth) {
        if (depth > PACK_MAX_DEPTH) return fail(PACK_ERR_DEPTH, "nesting beyond the depth limit");
        if (!pack::def_usable(def)) return fail(PACK_ERR_PARAM, "unusable def");
        if (!obj.is_object()) return fail(PACK_ERR_VALUE, "not an object");
        for (uint32_t i = 0; i < def->field_counts; ++i) {
            const pack_field &f = def->fields[i];
            // The def drives the lookup, so the order of keys in the object does not matter and
            // keys the def does not know are ignored.
            auto it = obj.find(std::string(f.name.data, f.name.len));
            where.push(&f);
            if (it == obj.end() || it->is_null()) {
                // Stays zero, unless an array must hold something.
                if (pack::is_array(f) && f.min_counts) return fail(PACK_ERR_COUNT, "count outside min..max");
                where.pop();
                continue;
            }
            if (!field(f, *it, at + f.offset, depth)) return false;
            where.pop();
        }
        return true;
    }

    bool field(const pack_field &f, const json &v, uint64_t at, int depth) {
        if (!pack::is_array(f)) return value(f.def, v, at, depth);
        if (!v.is_array()) return fail(PACK_ERR_VALUE, "not an array");
        if (v.size() < f.min_counts || v.size() > f.max_counts) return fail(PACK_ERR_COUNT, "count outside min..max");
        uint32_t count = static_cast<uint32_t>(v.size());
        if (count == 0) return true;
        uint64_t elem = f.def->size, arr;
        if (!place(uint64_t{count} * elem, &arr)) return false;
        slot(at, count, arr);
        for (uint32_t k = 0; k < count; ++k) {
            where.set_index(k);
            if (!value(f.def, v[k], arr + k * elem, depth)) return false;
        }
        where.set_index(-1);
        return true;
    }
};

} // namespace

extern "C" int32_t pack_export_as_json(const pack_def *def, uint32_t flags, const void *record, char *out,
                                       uint32_t room) try {
    const bool count = !out && room == 0;
    writer w(out, count ? 0x7FFFFFFFu : room, (flags & PACK_JSON_PRETTY) != 0);
    w.where.root = def;
    bool ok;
    if (!def || !record || (!out && !count) || def->kind != PACK_KIND_record || room > 0x7FFFFFFFu ||
        (flags & ~PACK_JSON_PRETTY))
        ok = w.fail(PACK_ERR_PARAM, "invalid param");
    else
        ok = w.record(def, static_cast<const uint8_t *>(record), 0);
    if (ok) {
        if (out) out[w.n] = '\0';
        return static_cast<int32_t>(w.n);
    }
    char path[256];
    PACK_LOG_ERR(g_log, "pack_export_as_json(def[%p{%s:%08x}], flags[%08lx], record[%p], out[%p], room[%ld]) field[%s] %s.",
                 static_cast<const void *>(def), pack::def_name(def), def ? def->magic : 0u,
                 static_cast<unsigned long>(flags), record, static_cast<void *>(out), static_cast<long>(room),
                 w.where.text(path, sizeof path), w.why);
    return w.err;
} BASEKIT__CATCH(PACK_ERR_MEMORY)

extern "C" int32_t pack_import_from_json(const pack_def *def, const json_obj *object, void *out, uint32_t room) try {
    const bool count = !out && room == 0;
    reader r(static_cast<uint8_t *>(out), count ? 0x7FFFFFFFu : room);
    r.where.root = def;
    bool ok;
    if (!def || !object || (!out && !count) || def->kind != PACK_KIND_record || room > 0x7FFFFFFFu) {
        ok = r.fail(PACK_ERR_PARAM, "invalid param");
    } else if (def->size > r.room) {
        ok = r.fail(PACK_ERR_ROOM, "room too small");
    } else {
        if (out) std::memset(out, 0, def->size);
        r.cur = def->size;
        try {
            ok = r.record(def, object->value, 0, 0);
        } catch (...) {
            ok = r.fail(PACK_ERR_MEMORY, "out of memory");
        }
    }
    if (ok) return static_cast<int32_t>(r.cur);
    char path[256];
    PACK_LOG_ERR(g_log, "pack_import_from_json(def[%p{%s:%08x}], object[%p], out[%p], room[%ld]) field[%s] %s.",
                 static_cast<const void *>(def), pack::def_name(def), def ? def->magic : 0u,
                 static_cast<const void *>(object), out, static_cast<long>(room), r.where.text(path, sizeof path), r.why);
    return r.err;
} BASEKIT__CATCH(PACK_ERR_MEMORY)
