// Record schemas against their plain baselines on a typical message (a
// record with three strings and an array of 16 records):
// - pack_decode (every check and relocation) against a memcpy of the same bytes;
// - JSON export against nlohmann's dump of the same object;
// - JSON import (json_decode + pack_import_from_json) against nlohmann's parse of the same text.
// Each prints both costs and their ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "basekit.h"

namespace {

using clk = std::chrono::steady_clock;

#pragma pack(push, 4)
// Packing to 4 bytes puts the fields at 0, 4, 8 and 16, the offsets item_def repeats by hand, for
// 24 bytes in all. Change both together.
struct item {
    int32_t id;
    uint32_t flags;
    int64_t stamp;
    double value;
};
// Three 12-byte slots fill 0 to 35, seq sits at 36, when at 40 and items at 48, ending at 60. With
// 8-byte alignment for when, the size would round up to 64.
struct message {
    pack_slot sender;
    pack_slot topic;
    pack_slot note;
    uint32_t seq;
    uint64_t when;
    pack_slot items;
};
#pragma pack(pop)

PACK_RECORD_STATIC_AS(item_def, "item", 0x1234, 24,
    PACK_FIELD(id, int32, 0, ""),
    PACK_FIELD(flags, uint32, 4, ""),
    PACK_FIELD(stamp, int64, 8, ""),
    PACK_FIELD(value, float64, 16, ""));

PACK_RECORD_STATIC_AS(message_def, "message", 0x5678, 60,
    PACK_FIELD(sender, lenstr, 0, ""),
    PACK_FIELD(topic, lenstr, 12, ""),
    PACK_FIELD(note, lenstr, 24, ""),
    PACK_FIELD(seq, uint32, 36, ""),
    PACK_FIELD(when, date, 40, ""),
    PACK_FIELD_RECORD_ARRAY(items, item_def, 48, 0, 64, ""));

// Covers the total sizes, not the order of the fields, so the offsets above have to be matched by
// eye.
static_assert(sizeof(message) == 60 && sizeof(item) == 24);

// The message's record and parts, and the same content as a nlohmann value.
struct typical {
    std::string sender = "camera.front", topic = "recorder.segment_written", note = "cluster 17 sealed after 4096 segments";
    std::vector<item> items;
    message rec{};
    nlohmann::json value;

    // rec is filled from pointers into this object's own strings and vector, so keep the object in
    // place and those members unchanged while rec is in use.
    typical() {
        for (int i = 0; i < 16; ++i) items.push_back({i, 0x10u * uint32_t(i), 1766574630123ll + i * 40, i / 3.0});
        pack_slot_set(&rec.sender, uint32_t(sender.size()), sender.data());
        pack_slot_set(&rec.topic, uint32_t(topic.size()), topic.data());
        pack_slot_set(&rec.note, uint32_t(note.size()), note.data());
        rec.seq = 99;
        rec.when = 1766574630123ull;
        // Taken only after the last push_back, because growing the vector can move its elements.
        pack_slot_set(&rec.items, 16, items.data());
        // The text is the same instant as the 1766574630123 milliseconds in rec.when.
        value = {{"sender", sender}, {"topic", topic}, {"note", note}, {"seq", 99}, {"when", "2025-12-24T11:10:30.123Z"}};
        nlohmann::json arr = nlohmann::json::array();
        for (const item &it : items)
            arr.push_back({{"id", it.id}, {"flags", it.flags}, {"stamp", it.stamp}, {"value", it.value}});
        value["items"] = arr;
    }
};

// Runs a and b alternately, reps times each per iteration; reports ns per
// call of each and a/b.
template <typename A, typename B>
void pair(benchmark::State &state, const char *a_name, A a, const char *b_name, B b, int reps) {
    double ta = 0, tb = 0;
    uint64_t n = 0, round = 0;
    auto run = [reps](auto &f) {
        auto t0 = clk::now();
        for (int i = 0; i < reps; ++i) f();
        return std::chrono::duration<double>(clk::now() - t0).count();
    };
    for (auto _ : state) {
        double x, y;
        // Even rounds run a first, odd rounds b, so that cache warmth and drift fall on both.
        if (round++ & 1) {
            y = run(b);
            x = run(a);
        } else {
            x = run(a);
            y = run(b);
        }
        ta += x;
        tb += y;
        n += uint64_t(reps);
        // Only a's time steers the iteration count; b's appears in the counters alone.
        state.SetIterationTime(x);
    }
    state.counters[std::string(a_name) + "_ns"] = ta / double(n) * 1e9;
    state.counters[std::string(b_name) + "_ns"] = tb / double(n) * 1e9;
    // Both sides made n calls, so the totals divide directly; below 1 means a was faster.
    state.counters["ratio"] = ta / tb;
}

void BM_decode_vs_memcpy(benchmark::State &state) {
    typical t;
    std::vector<uint32_t> block(1024), copy(1024);
    auto *b = reinterpret_cast<uint8_t *>(block.data());
    // Builds the packed form once, before timing: 4096 is the size of block (1024 times 4 bytes)
    // and 60 the fixed part, to which the returned length is added.
    int32_t var = pack_copy(&message_def, b, b, 0, 4096, 60, &t.rec, &t.rec, 0);
    if (var < 0) std::abort();
    uint32_t len = 60 + uint32_t(var);
    // pack_decode takes the base as two 32-bit halves: 0x7F0012345678 passes as 0x12345678 and
    // 0x7F00.
    auto base = reinterpret_cast<uintptr_t>(b);
    pair(
        state, "pack_decode",
        [&] {
            // Decoding again with its own base does every check and write.
            if (pack_decode(&message_def, b, len, 0, 1, uint32_t(base), uint32_t(base >> 32)) != 0) std::abort();
            benchmark::DoNotOptimize(block.data());
        },
        "memcpy",
        [&] {
            std::memcpy(copy.data(), b, len);
            benchmark::DoNotOptimize(copy.data());
        },
        20000);
    state.counters["bytes"] = len;
}

void BM_json_export_vs_dump(benchmark::State &state) {
    typical t;
    std::vector<char> out(1 << 16);
    std::string text;
    pair(
        state, "pack_export_as_json",
        [&] {
            if (pack_export_as_json(&message_def, 0, &t.rec, out.data(), uint32_t(out.size())) <= 0) std::abort();
            benchmark::DoNotOptimize(out.data());
        },
        "nlohmann_dump",
        [&] {
            // dump returns a new string each time, so its allocation is in the measured cost,
            // while the export writes into one buffer made beforehand.
            text = t.value.dump();
            benchmark::DoNotOptimize(text.data());
        },
        2000);
}

void BM_json_import_vs_parse(benchmark::State &state) {
    typical t;
    std::vector<char> out(1 << 16);
    int32_t n = pack_export_as_json(&message_def, 0, &t.rec, out.data(), uint32_t(out.size()));
    if (n <= 0) std::abort();
    // Both parsers get this same exported text, cut to the n bytes written.
    std::string text(out.data(), size_t(n));
    std::vector<uint32_t> rec(4096);
    pair(
        state, "json_import",
        [&] {
            // Decoding, import and destruction are all timed, as the other side also builds and
            // frees its value within one call.
            json_obj *obj = json_decode(uint32_t(text.size()), text.data());
            if (!obj || pack_import_from_json(&message_def, obj, rec.data(), uint32_t(rec.size() * 4)) <= 0)
                std::abort();
            json_destroy(obj);
        },
        "nlohmann_parse",
        [&] {
            // With exceptions turned off, bad text gives a discarded value, which the next line
            // tests.
            auto v = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
            if (v.is_discarded()) std::abort();
            benchmark::DoNotOptimize(v);
        },
        2000);
}

BENCHMARK(BM_decode_vs_memcpy)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_json_export_vs_dump)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_json_import_vs_parse)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
