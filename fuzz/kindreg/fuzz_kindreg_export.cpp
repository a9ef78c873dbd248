// kindreg_export_as_cdata over fuzzed names and class descriptions.
// Input: byte 0 picks the def list and the buffer room, then lines: the
// prefix, then per class "+name", its create type and its event types.
// A success must be one text of the length reported, made again the same
// in a buffer of exactly that room and refused (-8) with one byte less;
// any refusal leaves only a zero first byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kindreg.h"

namespace {

PACK_RECORD_STATIC_AS(d_open, "open", 1, 4, PACK_FIELD(v, uint32, 0, ""));
PACK_RECORD_STATIC_AS(d_data, "data", 2, 16, PACK_FIELD(t, uint64, 0, ""), PACK_FIELD(b, bytes, 4, ""));
PACK_RECORD_STATIC_AS(d_close, "close", 3, 4, PACK_FIELD(v, int32, 0, ""));
PACK_RECORD_STATIC_AS(d_a, "a", 4, 4, PACK_FIELD(v, uint32, 0, ""));
PACK_RECORD_STATIC_AS(d_on_a, "on_a", 5, 4, PACK_FIELD(v, uint32, 0, ""));
PACK_RECORD_STATIC_AS(d_bad, "not-a-name", 6, 4, PACK_FIELD(v, uint32, 0, ""));
PACK_RECORD_STATIC_AS(d_empty, "", 7, 4, PACK_FIELD(v, uint32, 0, ""));
PACK_DEF_LIST_STATIC(good_defs, &d_open, &d_data, &pack_type_uint32, &d_close, &d_a, &d_on_a, &d_empty);
PACK_DEF_LIST_STATIC(bad_defs, &d_open, &d_bad);

struct parsed {
    std::string prefix;
    std::vector<std::string> names, creates;
    std::vector<std::vector<std::string>> events;
};

parsed parse(const uint8_t *data, size_t size) {
    parsed p;
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < size && lines.size() < 200; ++i) {
        if (data[i] == '\n')
            lines.emplace_back();
        else
            lines.back() += static_cast<char>(data[i]);
    }
    p.prefix = lines[0];
    for (size_t i = 1; i < lines.size(); ++i) {
        if (!lines[i].empty() && lines[i][0] == '+') {
            p.names.push_back(lines[i].substr(1));
            p.creates.push_back(i + 1 < lines.size() ? lines[++i] : std::string());
            p.events.emplace_back();
        } else if (!p.events.empty()) {
            p.events.back().push_back(lines[i]);
        }
    }
    return p;
}

void expect(bool ok) {
    if (!ok) std::abort();
}

} // namespace

// Refusals are the common case here: their lines would only slow the run.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    printf_ex_set_level("lib.orvex.kindreg", 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const pack_def_list *defs = (data[0] & 0x80) ? &bad_defs : &good_defs;
    static const uint32_t rooms[] = {0, 1, 64, 600, 4096, 1u << 16};
    uint32_t room = rooms[(data[0] & 0x7f) % 6];
    parsed p = parse(data + 1, size - 1);

    std::vector<std::vector<pack_slot>> ev_slots(p.names.size());
    std::vector<kindreg_class_desc> classes(p.names.size());
    auto slot = [](const std::string &s) {
        pack_slot r;
        pack_slot_set(&r, static_cast<uint32_t>(s.size()), s.empty() ? nullptr : s.data());
        return r;
    };
    for (size_t i = 0; i < p.names.size(); ++i) {
        for (const std::string &e : p.events[i]) ev_slots[i].push_back(slot(e));
        classes[i].name = slot(p.names[i]);
        classes[i].create_type = slot(p.creates[i]);
        pack_slot_set(&classes[i].events, static_cast<uint32_t>(ev_slots[i].size()),
                      ev_slots[i].empty() ? nullptr : ev_slots[i].data());
    }
    kindreg_desc desc{};
    pack_slot_set(&desc.classes, static_cast<uint32_t>(classes.size()), classes.empty() ? nullptr : classes.data());

    // The room plus guard bytes that must stay as they are.
    constexpr size_t guard = 16;
    std::vector<char> buf(room + guard, '\x5a');
    int32_t n = kindreg_export_as_cdata(defs, static_cast<uint32_t>(p.prefix.size()), p.prefix.data(), &desc, room,
                                        buf.data());
    for (size_t i = room; i < buf.size(); ++i) expect(buf[i] == '\x5a');
    if (n < 0) {
        expect(n == -1 || n == -2 || n == -8 || n == -9);
        if (room) expect(buf[0] == '\0');
        for (size_t i = 1; i < room; ++i) expect(buf[i] == '\x5a');
        return 0;
    }
    expect(static_cast<uint32_t>(n) < room && buf[n] == '\0' && std::strlen(buf.data()) == static_cast<size_t>(n));
    std::string text(buf.data(), static_cast<size_t>(n));
    std::vector<char> exact(static_cast<size_t>(n) + 1 + guard, '\x5a');
    expect(kindreg_export_as_cdata(defs, static_cast<uint32_t>(p.prefix.size()), p.prefix.data(), &desc,
                                   static_cast<uint32_t>(n) + 1, exact.data()) == n);
    expect(std::string(exact.data(), static_cast<size_t>(n)) == text && exact[n] == '\0');
    for (size_t i = static_cast<size_t>(n) + 1; i < exact.size(); ++i) expect(exact[i] == '\x5a');
    expect(kindreg_export_as_cdata(defs, static_cast<uint32_t>(p.prefix.size()), p.prefix.data(), &desc,
                                   static_cast<uint32_t>(n), exact.data()) == -8);
    return 0;
}
