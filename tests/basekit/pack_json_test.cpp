/*
 * Turns records into JSON text and text back into records, checking the results, return codes and
 * logged lines, above all at the limits. Outgoing data runs from a filled struct through
 * pack_export_as_json. Incoming text runs through json_decode to a json_obj, then through
 * pack_import_from_json into a buffer the test supplies. The test owns that json_obj and has to
 * hand it to json_destroy. The pack_def passed along must describe the struct in use, since field
 * names, ranges and counts are judged by it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "basekit.h"
#include "log_capture.h"
#include "pack_testkit.h"
#include "postbus.h"

namespace {

using pack_kit::sample;

// A failed export comes back as its code in angle brackets, such as "<-3>". No JSON text looks
// like that, so a caller that compares or searches the result fails with the code in view.
std::string export_json(const pack_def *def, const void *rec, uint32_t flags = 0) {
    std::vector<char> out(1 << 16);
    int32_t n = pack_export_as_json(def, flags, rec, out.data(), static_cast<uint32_t>(out.size()));
    if (n < 0) return "<" + std::to_string(n) + ">";
    // The returned length leaves out the terminating zero, which must still be written right
    // behind the text.
    EXPECT_EQ(out[static_cast<size_t>(n)], '\0');
    return std::string(out.data(), static_cast<size_t>(n));
}

// Parses text and imports it; the record lands at out.data().
int32_t import_json(const pack_def *def, const std::string &text, std::vector<uint8_t> &out) {
    // The length is passed explicitly, and a text that does not parse becomes an error code, so
    // callers have one number to check.
    json_obj *obj = json_decode(static_cast<uint32_t>(text.size()), text.data());
    if (!obj) return PACK_ERR_FORMAT;
    int32_t n = pack_import_from_json(def, obj, out.data(), static_cast<uint32_t>(out.size()));
    // The tree is gone before the caller reads the record. Strings and arrays therefore have to
    // live in out; a pointer kept into the tree would dangle.
    json_destroy(obj);
    return n;
}

// Two flag settings times three variants make six round trips, each judged by comparing records
// rather than texts, so the pretty form needs no expected layout.
TEST(PackJson, RecordsOfEveryKindComeBackFromTheirText) {
    for (uint32_t flags : {0u, PACK_JSON_PRETTY}) {
        for (int variant : {0, 1, 2}) {
            sample s;
            pack_kit::fill(s, variant);
            // Negative zero can lose its sign on the way through text, and NaN is unequal to
            // itself under ==, so pack_kit::equal has to accept a NaN on both sides.
            if (variant == 0) {
                s.rec.f32 = -0.0f;
                s.rec.f64 = std::numeric_limits<double>::quiet_NaN();
            }
            // JSON has no number for infinity; it travels as the string "-Infinity", which the
            // import must take for a float field.
            if (variant == 2) s.rec.f64 = -std::numeric_limits<double>::infinity();
            std::string text = export_json(&fx_all_def, &s.rec, flags);
            // Stops at an export error, whose text starts with '<', before the import can report a
            // less useful parse failure.
            ASSERT_EQ(text[0], '{') << text;
            std::vector<uint8_t> out(1 << 16);
            int32_t n = import_json(&fx_all_def, text, out);
            ASSERT_GT(n, 0) << text;
            std::string why;
            EXPECT_TRUE(pack_kit::equal(&fx_all_def, &s.rec, out.data(), &why)) << why << "\n" << text;
            // The upper bound is the returned size n, not the buffer's end, so n has to cover
            // everything the slots point to.
            EXPECT_TRUE(pack_kit::pointers_within(&fx_all_def, out.data(), out.data(), out.data() + n));
        }
    }
    // The trace records too, with a date of now.
    trace_trans_log_rec log{};
    std::string name = "recorder", reason = "timeout";
    // Counts are bytes without the terminating zero: 8 for "recorder", 7 for "timeout".
    pack_slot_set(&log.comp_name, 8, name.data());
    pack_slot_set(&log.end_reason, 7, reason.data());
    trace_request_rec reqs[3] = {{1, 2}, {3, 4}, {-5, 0}};
    pack_slot_set(&log.req_trans, 3, reqs);
    log.start_time = pack_get_date();
    log.end_time = log.start_time + 1500;
    log.info_log_counts = 9;
    std::string text = export_json(&pack_type_trace_trans_log, &log);
    std::vector<uint8_t> out(4096);
    ASSERT_GT(import_json(&pack_type_trace_trans_log, text, out), 0) << text;
    std::string why;
    EXPECT_TRUE(pack_kit::equal(&pack_type_trace_trans_log, &log, out.data(), &why)) << why;
}

// The comparison is of exact text, so each entry must be in the exporter's own form: keys in field
// order, no spaces, "0.0" rather than "0", three digits of milliseconds. A text that is valid but
// spelled otherwise would import and still fail here.
TEST(PackJson, HandWrittenTextsComeBackTheSame) {
    const char *texts[] = {
        // The edges of every width, the longest arrays, non-ASCII text.
        R"({"u8":255,"i8":-128,"u16":65535,"i16":-32768,"u32":4294967295,"i32":-2147483648,)"
        R"("u64":18446744073709551615,"i64":-9223372036854775808,"f32":3.4028235e+38,"f64":5e-324,)"
        R"("when":"9999-12-31T23:59:59.999Z","ip":"255.255.255.255","blob":"AP+A","text":"Grüße 日本 \"q\" \\ \n\u0001",)"
        R"("in":{"id":2147483647,"name":""},"ints":[2147483647,-2147483648,0,1,2,3,4,5],)"
        R"("inners":[{"id":1,"name":"ü"},{"id":2,"name":""},{"id":3,"name":"x"},{"id":4,"name":"y"}],)"
        R"("strs":["","a","€"],"octets":[0,1,255,3,4,5,6,7,8,9,10,11,12,13,14,15]})",
        // Zeros, empty strings and arrays, the epoch.
        R"({"u8":0,"i8":0,"u16":0,"i16":0,"u32":0,"i32":0,"u64":0,"i64":9223372036854775807,"f32":0.0,"f64":-0.0,)"
        R"("when":"1970-01-01T00:00:00.000Z","ip":"0.0.0.0","blob":"","text":"","in":{"id":0,"name":""},)"
        R"("ints":[],"inners":[],"strs":[],"octets":[]})",
        // The last date of 64 bits of milliseconds.
        R"({"u8":0,"i8":0,"u16":0,"i16":0,"u32":0,"i32":0,"u64":0,"i64":0,"f32":0.0,"f64":0.0,)"
        R"("when":"584556019-04-03T14:25:51.615Z","ip":"0.0.0.0","blob":"","text":"","in":{"id":0,"name":""},)"
        R"("ints":[],"inners":[],"strs":[],"octets":[]})",
        // Floats that are not numbers, a leap day.
        R"({"u8":1,"i8":-1,"u16":2,"i16":-2,"u32":3,"i32":-3,"u64":4,"i64":-4,"f32":"NaN","f64":"-Infinity",)"
        R"("when":"2024-02-29T12:34:56.789Z","ip":"10.0.0.1","blob":"AQID","text":"x","in":{"id":-1,"name":"y"},)"
        R"("ints":[7],"inners":[{"id":0,"name":"z"}],"strs":["w"],"octets":[9]})",
    };
    for (const char *t : texts) {
        std::vector<uint8_t> out(1 << 16);
        ASSERT_GT(import_json(&fx_all_def, t, out), 0) << t;
        // Exporting from the imported buffer shows that nothing was lost on the way in: "AP+A",
        // for example, has to pass through the bytes 00 FF 80 and come out as "AP+A" again.
        EXPECT_EQ(export_json(&fx_all_def, out.data()), t);
    }
}

TEST(PackJson, TextThatIsNotUtf8IsEscaped) {
    sample s;
    pack_kit::fill(s, 0);
    // FF never occurs in UTF-8, C3 lacks its second byte because '(' follows, and ED A0 80 would
    // encode a surrogate, so all five bytes are escaped. E2 82 AC is a proper euro sign and stays.
    // The 14 is the full byte count.
    const std::string bad = std::string("ok \xff\xc3( \xed\xa0\x80 \xe2\x82\xac", 14);
    s.set_str(&s.rec.text, bad);
    std::string text = export_json(&fx_all_def, &s.rec);
    EXPECT_NE(text.find(R"("text":"ok \u00ff\u00c3( \u00ed\u00a0\u0080 €")"), std::string::npos) << text;
    json_obj *obj = json_decode(static_cast<uint32_t>(text.size()), text.data());
    ASSERT_NE(obj, nullptr);
    json_destroy(obj);
}

TEST(PackJson, DecodeIsBoundedByLengthDepthAndZeroBytes) {
    orvex_test::log_capture logs;
    const std::string t = R"({"u8":7}garbage)";
    std::vector<uint8_t> out(4096);
    // The first 8 bytes are exactly {"u8":7}, so decoding succeeds only if it stops at the given
    // length and leaves "garbage" unread.
    json_obj *obj = json_decode(8, t.data());
    ASSERT_NE(obj, nullptr);
    ASSERT_GT(pack_import_from_json(&fx_all_def, obj, out.data(), 4096), 0);
    // u8 is the first member of fx_all, hence byte 0 of the record.
    EXPECT_EQ(out[0], 7);
    json_destroy(obj);
    const char padded[] = "{\"u8\":9}\0\0\0";
    // sizeof counts 12 bytes: 8 of text, the three zeros written out and the literal's own
    // terminator. Zero bytes after the value are accepted, so a caller may pass the size of a
    // whole buffer.
    obj = json_decode(sizeof padded, padded);
    ASSERT_NE(obj, nullptr);
    json_destroy(obj);

    struct bad {
        std::string text;
        const char *line;
    };
    // The bracket case is balanced and would be valid JSON but for its depth, one level over the
    // limit. The raw FF in a string is refused, which is why the exporter has to escape such
    // bytes.
    const bad cases[] = {
        {R"({"u8":7)", "text that does not parse"},
        {R"({"u8":"7)", "text that does not parse"},
        {std::string(JSON_MAX_DEPTH + 1, '[') + std::string(JSON_MAX_DEPTH + 1, ']'), "nesting beyond the depth limit"},
        {"\"\xff\"", "text that does not parse"},
        {"", "invalid param"},
    };
    for (const bad &c : cases) {
        // Cleared per case, or a line logged for an earlier text could satisfy the check.
        logs.clear();
        EXPECT_EQ(json_decode(static_cast<uint32_t>(c.text.size()), c.text.data()), nullptr) << c.text;
        EXPECT_TRUE(logs.has({"err: json_decode(", c.line, "basekit/json:"})) << c.text;
    }
    // Brackets inside strings do not count.
    std::string deep_text = "[\"" + std::string(200, '[') + "\"]";
    obj = json_decode(static_cast<uint32_t>(deep_text.size()), deep_text.data());
    EXPECT_NE(obj, nullptr);
    json_destroy(obj);
}

// Each case pairs a return code with the logged path of the field at fault. Paths follow the
// nesting, and array positions count from 0: in inners[1].id the first element passed and the
// second did not.
TEST(PackJson, ImportRefusesWrongTypesRangesAndCounts) {
    struct bad {
        const pack_def *def;
        std::string text;
        int32_t code;
        const char *line;
    };
    std::string nine = "[1,2,3,4,5,6,7,8,9]";
    std::string chain = "{\"v\":0}";
    // The loop wraps PACK_MAX_DEPTH + 1 times around the innermost node, giving PACK_MAX_DEPTH + 2
    // nested nodes. Each wrap adds an object and an array, so the text nests about twice as deep
    // as the nodes, and json_decode's own limit must leave room for that.
    for (int i = 0; i < PACK_MAX_DEPTH + 1; ++i) chain = "{\"v\":1,\"kids\":[" + chain + "]}";
    // Most numbers sit one past an edge, such as 256 for u8 or -129 for i8. 9223372036854775808
    // still fits 64 unsigned bits and is a range error for i64; 18446744073709551616 fits no
    // 64-bit integer and is reported as not an integer. For trace_pack, a missing key counts as an
    // empty array and breaks the minimum just the same.
    const bad cases[] = {
        {&fx_all_def, R"({"u8":"1"})", PACK_ERR_VALUE, "field[fx_all.u8] not an integer"},
        {&fx_all_def, R"({"u8":1.5})", PACK_ERR_VALUE, "field[fx_all.u8] not an integer"},
        {&fx_all_def, R"({"u8":256})", PACK_ERR_VALUE, "field[fx_all.u8] number out of the field's range"},
        {&fx_all_def, R"({"i8":-129})", PACK_ERR_VALUE, "field[fx_all.i8] number out of"},
        {&fx_all_def, R"({"i16":32768})", PACK_ERR_VALUE, "field[fx_all.i16] number out of"},
        {&fx_all_def, R"({"u32":4294967296})", PACK_ERR_VALUE, "field[fx_all.u32] number out of"},
        {&fx_all_def, R"({"u32":-1})", PACK_ERR_VALUE, "field[fx_all.u32] number out of"},
        {&fx_all_def, R"({"i64":9223372036854775808})", PACK_ERR_VALUE, "field[fx_all.i64] number out of"},
        {&fx_all_def, R"({"u64":-1})", PACK_ERR_VALUE, "field[fx_all.u64] number out of"},
        {&fx_all_def, R"({"u64":18446744073709551616})", PACK_ERR_VALUE, "field[fx_all.u64] not an integer"},
        {&fx_all_def, R"({"f32":1e39})", PACK_ERR_VALUE, "field[fx_all.f32] number out of"},
        {&fx_all_def, R"({"f64":"1.0"})", PACK_ERR_VALUE, "field[fx_all.f64] not a number"},
        {&fx_all_def, R"({"f64":true})", PACK_ERR_VALUE, "field[fx_all.f64] not a number"},
        {&fx_all_def, R"({"when":"2023-02-29T00:00:00.000Z"})", PACK_ERR_VALUE, "field[fx_all.when] not a date"},
        {&fx_all_def, R"({"when":"1969-12-31T23:59:59.999Z"})", PACK_ERR_VALUE, "field[fx_all.when] not a date"},
        {&fx_all_def, R"({"when":1700000000000})", PACK_ERR_VALUE, "field[fx_all.when] not a date"},
        {&fx_all_def, R"({"when":"584556019-04-03T14:25:51.616Z"})", PACK_ERR_VALUE, "field[fx_all.when] not a date"},
        {&fx_all_def, R"({"ip":"256.1.1.1"})", PACK_ERR_VALUE, "field[fx_all.ip] not a dotted quad"},
        {&fx_all_def, R"({"ip":"1.2.3"})", PACK_ERR_VALUE, "field[fx_all.ip] not a dotted quad"},
        {&fx_all_def, R"({"blob":"abc"})", PACK_ERR_VALUE, "field[fx_all.blob] bytes not in base-64"},
        {&fx_all_def, R"({"text":5})", PACK_ERR_VALUE, "field[fx_all.text] not a string"},
        {&fx_all_def, R"({"in":[]})", PACK_ERR_VALUE, "field[fx_all.in] not an object"},
        {&fx_all_def, R"({"in":{"name":7}})", PACK_ERR_VALUE, "field[fx_all.in.name] not a string"},
        {&fx_all_def, R"({"ints":{}})", PACK_ERR_VALUE, "field[fx_all.ints] not an array"},
        {&fx_all_def, "{\"ints\":" + nine + "}", PACK_ERR_COUNT, "field[fx_all.ints] count outside min..max"},
        {&fx_all_def, R"({"inners":[{"id":1},{"id":"x"}]})", PACK_ERR_VALUE, "field[fx_all.inners[1].id] not an integer"},
        {&fx_all_def, R"([1])", PACK_ERR_VALUE, "field[fx_all] not an object"},
        {&pack_type_trace_trap, R"({"trace_pack":[]})", PACK_ERR_COUNT, "field[trace_trap.trace_pack] count outside"},
        {&pack_type_trace_trap, R"({"other":1})", PACK_ERR_COUNT, "field[trace_trap.trace_pack] count outside"},
        {&fx_node_def, chain, PACK_ERR_DEPTH, "nesting beyond the depth limit"},
    };
    orvex_test::log_capture logs;
    for (const bad &c : cases) {
        json_obj *obj = json_decode(static_cast<uint32_t>(c.text.size()), c.text.data());
        // Every text here is well-formed JSON, so the refusal has to come from the import and not
        // from the parser.
        ASSERT_NE(obj, nullptr) << c.text;
        std::vector<uint8_t> out(4096);
        logs.clear();
        EXPECT_EQ(pack_import_from_json(c.def, obj, out.data(), 4096), c.code) << c.text;
        EXPECT_TRUE(logs.has({"err: pack_import_from_json(def[", c.line, "pack_json:"})) << c.text;
        json_destroy(obj);
    }
    // Unknown keys are ignored, missing and null keys stay zero.
    std::vector<uint8_t> out(4096, 0xEE);
    // The buffer starts as 0xEE, so fields read as zero only if the import wrote the zeros itself.
    // 513 is 0x0201, with a different value in each byte of u16.
    ASSERT_GT(import_json(&fx_all_def, R"({"zzz":[1,{"a":2}],"u16":513,"text":null})", out), 0);
    fx_all r;
    std::memcpy(&r, out.data(), sizeof r);
    EXPECT_EQ(r.u16, 513);
    EXPECT_EQ(r.u8, 0);
    EXPECT_EQ(pack_slot_counts(&r.text), 0u);
    EXPECT_EQ(pack_slot_ptr(&r.text), nullptr);
}

// Too little room must give PACK_ERR_ROOM and leave every byte from room onward untouched; bytes
// before it may have been written.
TEST(PackJson, ExportAndImportStayInTheirRoom) {
    sample s;
    pack_kit::fill(s, 1);
    std::string text = export_json(&fx_all_def, &s.rec);
    orvex_test::log_capture logs;
    // Room equal to text.size() is still too small, because the terminating zero needs a byte of
    // its own.
    for (uint32_t room = 0; room <= text.size(); room += 3) {
        // The buffer is 8 bytes longer than the text and filled with a marker, so a write past
        // room lands in memory the test can inspect.
        std::vector<char> out(text.size() + 8, '~');
        ASSERT_EQ(pack_export_as_json(&fx_all_def, 0, &s.rec, out.data(), room), PACK_ERR_ROOM) << room;
        for (size_t k = room; k < out.size(); ++k) ASSERT_EQ(out[k], '~') << room;
    }
    EXPECT_TRUE(logs.has({"err: pack_export_as_json(def[", "room too small"}));
    std::vector<char> exact(text.size() + 1);
    EXPECT_EQ(pack_export_as_json(&fx_all_def, 0, &s.rec, exact.data(), static_cast<uint32_t>(exact.size())),
              static_cast<int32_t>(text.size()));
    // One tree serves all the imports below, so neither a refused import nor a counting one may
    // alter it.
    json_obj *obj = json_decode(static_cast<uint32_t>(text.size()), text.data());
    ASSERT_NE(obj, nullptr);
    std::vector<uint8_t> big(1 << 16);
    int32_t need = pack_import_from_json(&fx_all_def, obj, big.data(), 1 << 16);
    ASSERT_GT(need, 0);
    for (int32_t room = 0; room < need; room += 5) {
        std::vector<uint8_t> out(static_cast<size_t>(need) + 8, 0xA5);
        ASSERT_EQ(pack_import_from_json(&fx_all_def, obj, out.data(), static_cast<uint32_t>(room)), PACK_ERR_ROOM);
        for (size_t k = static_cast<size_t>(room); k < out.size(); ++k) ASSERT_EQ(out[k], 0xA5) << room;
    }
    // A null out with room 0 counts: the length, then the size imported.
    EXPECT_EQ(pack_export_as_json(&fx_all_def, 0, &s.rec, nullptr, 0), static_cast<int32_t>(text.size()));
    // Only room 0 makes a null out a request for the size; with any other room, here 5, it is a
    // parameter error.
    EXPECT_EQ(pack_export_as_json(&fx_all_def, 0, &s.rec, nullptr, 5), PACK_ERR_PARAM);
    EXPECT_EQ(pack_import_from_json(&fx_all_def, obj, nullptr, 0), need);
    EXPECT_EQ(pack_import_from_json(&fx_all_def, obj, nullptr, 5), PACK_ERR_PARAM);
    json_destroy(obj);
    // Counts above the field's maximum are not exported.
    int32_t many[FX_INTS_MAX + 1] = {};
    // Nine elements against a maximum of 8. This comes last because the record cannot be exported
    // afterwards.
    pack_slot_set(&s.rec.ints, FX_INTS_MAX + 1, many);
    std::vector<char> out(1 << 16);
    EXPECT_EQ(pack_export_as_json(&fx_all_def, 0, &s.rec, out.data(), 1 << 16), PACK_ERR_COUNT);
}

// The size an import returns is the room that works, whatever its last
// part: base-64 padding takes no bytes in the record.
TEST(PackJson, TheSizeReturnedIsTheRoomThatWorks) {
    struct row {
        const char *text;
        uint32_t blob_len; // bytes decoded from the blob
    };
    // Four base-64 characters carry three bytes, less one for each '='. "AAECAw==" has 8
    // characters, so 6 - 2 = 4 bytes; a size reckoned without the padding would come out two too
    // large. The last row puts other variable parts beside the blob.
    const row rows[] = {
        {"{\"blob\":\"AP8=\"}", 2},
        {"{\"blob\":\"AA==\"}", 1},
        {"{\"blob\":\"AAEC\"}", 3},
        {"{\"blob\":\"AAECAw==\"}", 4},
        {"{\"blob\":\"\"}", 0},
        {"{\"text\":\"abc\",\"blob\":\"AP8=\",\"octets\":[1,2,3]}", 2},
    };
    orvex_test::log_capture logs;
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        json_obj *obj = json_decode(static_cast<uint32_t>(std::strlen(r.text)), r.text);
        ASSERT_NE(obj, nullptr);
        std::vector<uint8_t> big(4096);
        const int32_t need = pack_import_from_json(&fx_all_def, obj, big.data(), 4096);
        // The fixed part is always needed, even with an empty blob. This also keeps need - 1 below
        // from going negative.
        ASSERT_GE(need, static_cast<int32_t>(sizeof(fx_all)));
        EXPECT_EQ(pack_import_from_json(&fx_all_def, obj, nullptr, 0), need);
        // Exactly need bytes: the heap block ends there, so a write past it is seen.
        std::vector<uint8_t> exact(static_cast<size_t>(need));
        ASSERT_EQ(pack_import_from_json(&fx_all_def, obj, exact.data(), static_cast<uint32_t>(need)), need);
        fx_all rec;
        // The copy gives an aligned fx_all to read; its slots still point into exact, which must
        // stay alive while they are used.
        std::memcpy(&rec, exact.data(), sizeof rec);
        ASSERT_EQ(pack_slot_counts(&rec.blob), r.blob_len);
        if (r.blob_len) {
            const auto *p = static_cast<const uint8_t *>(pack_slot_ptr(&rec.blob));
            ASSERT_GE(p, exact.data());
            // The end of the blob may coincide with the end of the block, so equality is allowed.
            ASSERT_LE(p + r.blob_len, exact.data() + exact.size());
            fx_all from_big;
            std::memcpy(&from_big, big.data(), sizeof from_big);
            // The tight buffer must hold the same bytes as the roomy one, not merely the same
            // count.
            EXPECT_EQ(std::memcmp(p, pack_slot_ptr(&from_big.blob), r.blob_len), 0);
        }
        // One byte less has to fail, which proves need is the smallest room that works and not
        // just a sufficient one.
        std::vector<uint8_t> short_by_one(static_cast<size_t>(need) - 1);
        EXPECT_EQ(pack_import_from_json(&fx_all_def, obj, short_by_one.data(), static_cast<uint32_t>(need - 1)),
                  PACK_ERR_ROOM);
        json_destroy(obj);
    }
}

} // namespace
