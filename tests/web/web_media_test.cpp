// What the store holds, over HTTP: the runs and gaps of two captures a
// minute apart, clips of a range as whole files and as byte ranges, the
// metrics; every bad query answered 400 with a JSON body.
#include <gtest/gtest.h>

#include <set>

#include "web_proc.h"

namespace {

using webtest::json;
using webtest::k_base;
using webtest::k_demo_ms;

constexpr uint64_t k_second = k_base + 60000; // the second capture's start

class web_media : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_ = new webtest::stack("md", {}, {k_base, k_second}); }
    static void TearDownTestSuite() {
        delete s_;
        s_ = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_->ready()) << s_->web_log(); }
    static std::string q(uint64_t from, uint64_t to, const std::string &ch = "video") {
        return "channel=" + ch + "&from=" + std::to_string(from) + "&to=" + std::to_string(to);
    }
    static webtest::stack *s_;
};
webtest::stack *web_media::s_ = nullptr;

TEST_F(web_media, recordings_are_the_runs_and_the_gap_between_them) {
    auto c = s_->client();
    for (const char *ch : {"video", "audio"}) {
        auto r = c.Get("/api/recordings?" + q(k_base - 3600000, k_base + 3600000, ch));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        json j = webtest::body_json(r);
        ASSERT_EQ(j["runs"].size(), 2u) << r->body;
        ASSERT_EQ(j["gaps"].size(), 1u) << r->body;
        const json &a = j["runs"][0], &b = j["runs"][1], &g = j["gaps"][0];
        EXPECT_EQ(a["from"].get<uint64_t>(), k_base);
        EXPECT_NEAR(double(a["to"].get<uint64_t>()), double(k_base + k_demo_ms), 100.0) << ch;
        EXPECT_EQ(b["from"].get<uint64_t>(), k_second);
        EXPECT_EQ(g["from"], a["to"]);
        EXPECT_EQ(g["to"], b["from"]);
        EXPECT_TRUE(j["protected"].empty());
        EXPECT_EQ(a["from_utc"], "2025-12-22T10:40:00.000Z");
    }
    // A range inside the first run: one run, clipped to it, no gap.
    auto r = c.Get("/api/recordings?" + q(k_base + 1000, k_base + 2000));
    ASSERT_TRUE(r);
    json j = webtest::body_json(r);
    ASSERT_EQ(j["runs"].size(), 1u) << r->body;
    EXPECT_EQ(j["runs"][0]["from"].get<uint64_t>(), k_base + 1000);
    EXPECT_EQ(j["runs"][0]["to"].get<uint64_t>(), k_base + 2000);
    EXPECT_TRUE(j["gaps"].empty());
    // A gap shorter than gap_ms joins the runs.
    r = c.Get("/api/recordings?" + q(k_base, k_second + 1000) + "&gap_ms=60000");
    ASSERT_TRUE(r);
    EXPECT_EQ(webtest::body_json(r)["runs"].size(), 1u) << r->body;
    // ISO times name the same instants.
    r = c.Get("/api/recordings?channel=video&from=2025-12-22T10:40:01Z&to=2025-12-22T10:40:02.000Z");
    ASSERT_TRUE(r);
    EXPECT_EQ(webtest::body_json(r)["runs"][0]["from"].get<uint64_t>(), k_base + 1000) << r->body;
}

TEST_F(web_media, bad_queries_are_400_with_a_json_body) {
    auto c = s_->client();
    const std::string day = std::to_string(k_base), later = std::to_string(k_base + 1000);
    struct bad {
        std::string path;
        int status;
    };
    const std::vector<bad> cases = {
        {"/api/recordings?from=" + day + "&to=" + later, 400},                         // no channel
        {"/api/recordings?channel=video&to=" + later, 400},                            // no from
        {"/api/recordings?channel=video&from=yesterday&to=" + later, 400},             // not a time
        {"/api/recordings?channel=video&from=" + later + "&to=" + day, 400},           // backwards
        {"/api/recordings?channel=video&from=" + day + "&to=" + day, 400},             // empty
        {"/api/recordings?channel=video&from=0&to=99999999999999", 400},               // years long
        {"/api/recordings?channel=video&from=2025-02-30T00:00:00Z&to=" + later, 400},  // no such day
        {"/api/recordings?channel=video&from=" + day + "&from=1&to=" + later, 400},    // twice
        {"/api/recordings?channel=../../etc&from=" + day + "&to=" + later, 400},       // not a channel name
        {"/api/recordings?channel=video&from=" + day + "&to=" + later + "&gap_ms=5", 400},
        {"/api/recordings?channel=nosuch&from=" + day + "&to=" + later, 404},
        {"/api/clip.mp4?channel=video&from=" + day, 400},
        {"/api/clip.mp4?channel=video&from=0&to=" + day, 400},                         // longer than a clip may be
        {"/api/clip.mp4?channel=video&from=" + day + "&to=" + later + "&audio=a/b", 400},
        {"/api/clip.mp4?channel=nosuch&from=" + day + "&to=" + later, 404},
        {"/api/clip.mp4?channel=video&from=1000&to=2000", 404},                        // nothing recorded then
    };
    for (const bad &b : cases) {
        auto r = c.Get(b.path);
        ASSERT_TRUE(r) << b.path;
        EXPECT_EQ(r->status, b.status) << b.path << "\n" << r->body;
        json j = webtest::body_json(r);
        EXPECT_EQ(j["error"]["status"], b.status) << b.path << "\n" << r->body;
        EXPECT_FALSE(j["error"]["message"].get<std::string>().empty()) << b.path;
    }
}

TEST_F(web_media, a_clip_is_the_stores_frames_moov_first_and_any_range_of_it) {
    auto c = s_->client();
    const uint64_t from = k_base + 1000, to = k_base + 4000;
    auto whole = c.Get("/api/clip.mp4?" + q(from, to));
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->status, 200) << whole->body;
    const std::string &file = whole->body;
    EXPECT_EQ(whole->get_header_value("Content-Type"), "video/mp4");
    EXPECT_EQ(whole->get_header_value("Content-Length"), std::to_string(file.size()));
    EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");
    // moov before mdat, as a progressive download needs.
    ASSERT_GT(file.size(), 1000u);
    EXPECT_EQ(file.substr(4, 4), "ftyp");
    const size_t moov = file.find("moov"), mdat = file.find("mdat");
    ASSERT_NE(moov, std::string::npos);
    ASSERT_NE(mdat, std::string::npos);
    EXPECT_LT(moov, mdat);

    // The frames equal those orvex-store exports from the same range.
    const std::string clip = s_->dir() + "/clip.mp4", exported = s_->dir() + "/export.mp4";
    webtest::write_file(clip, file);
    auto e = tooltest::run(tooltest::quote(ORVEX_STORE_TOOL) + " export " + tooltest::quote(s_->store()) +
                           " --from " + std::to_string(from) + " --to " + std::to_string(to) + " " +
                           tooltest::quote(exported));
    ASSERT_EQ(e.code, 0) << e.err;
    auto probe = tooltest::run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + tooltest::quote(clip));
    EXPECT_EQ(probe.code, 0) << probe.err;
    EXPECT_EQ(probe.out, "h264\naac\n");
    const auto got = webtest::framemd5(clip), want = webtest::framemd5(exported);
    EXPECT_GT(got.size(), 150u);
    EXPECT_EQ(got, want);

    // Byte ranges: the first, a middle and the last bytes, and an open end,
    // equal the whole file's.
    struct range {
        size_t from, to; // inclusive
    };
    const size_t n = file.size();
    for (const range &rg : {range{0, 99}, range{n / 2 - 7000, n / 2 + 7000}, range{n - 1, n - 1}, range{n - 300, n - 1},
                            range{moov, mdat + 64}}) {
        auto r = c.Get("/api/clip.mp4?" + q(from, to),
                       {{"Range", "bytes=" + std::to_string(rg.from) + "-" + std::to_string(rg.to)}});
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 206) << rg.from;
        EXPECT_EQ(r->get_header_value("Content-Range"),
                  "bytes " + std::to_string(rg.from) + "-" + std::to_string(rg.to) + "/" + std::to_string(n));
        EXPECT_TRUE(r->body == file.substr(rg.from, rg.to - rg.from + 1)) << rg.from << "-" << rg.to;
    }
    auto tail = c.Get("/api/clip.mp4?" + q(from, to), {{"Range", "bytes=-500"}});
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->status, 206);
    EXPECT_TRUE(tail->body == file.substr(n - 500));
    // A last byte past the end is cut to it; a range with nothing inside
    // the file is refused, naming the length (the library alone sends a
    // length it does not keep to for both).
    auto over = c.Get("/api/clip.mp4?" + q(from, to), {{"Range", "bytes=100-" + std::to_string(n * 10)}});
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 206);
    EXPECT_EQ(over->get_header_value("Content-Range"), "bytes 100-" + std::to_string(n - 1) + "/" + std::to_string(n));
    EXPECT_TRUE(over->body == file.substr(100));
    for (const std::string &bad : {"bytes=" + std::to_string(n + 10) + "-", std::string("bytes=-0"),
                                   std::string("bytes=9-3"), std::string("bytes=" + std::to_string(n) + "-" +
                                                                         std::to_string(n + 5))}) {
        auto r = c.Get("/api/clip.mp4?" + q(from, to), {{"Range", bad}});
        ASSERT_TRUE(r) << bad;
        EXPECT_EQ(r->status, 416) << bad;
        EXPECT_EQ(webtest::body_json(r)["error"]["status"], 416) << bad << "\n" << r->body;
    }
    // HEAD tells the length without the body.
    auto head = c.Head("/api/clip.mp4?" + q(from, to));
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->get_header_value("Content-Length"), std::to_string(n));
}

TEST_F(web_media, metrics_are_prometheus_text) {
    auto c = s_->client();
    ASSERT_TRUE(c.Get("/nope"));
    auto r = c.Get("/metrics");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
    const std::string &m = r->body;
    auto has = [&](const std::string &line_start) {
        return m.find("\n" + line_start) != std::string::npos || m.rfind(line_start, 0) == 0;
    };
    EXPECT_TRUE(has("orvex_recorder_up 1")) << m;
    auto st = webtest::body_json(c.Get("/api/status"));
    for (const json &ch : st["channels"])
        EXPECT_TRUE(has("orvex_store_segments{channel=\"" + ch["name"].get<std::string>() + "\",kind=\"" +
                        ch["kind"].get<std::string>() + "\"} " + std::to_string(ch["segments"].get<uint64_t>())))
            << m;
    EXPECT_TRUE(has("orvex_store_free_clusters " + std::to_string(st["store"]["clusters_free"].get<uint32_t>()))) << m;
    EXPECT_TRUE(has("orvex_store_protected_clusters 0")) << m;
    EXPECT_TRUE(has("orvex_http_requests_total{code=\"404\"} ")) << m;
    EXPECT_TRUE(has("orvex_bus_alloc_fails_total ")) << m;
    // Every sample line belongs to a family announced before it.
    std::istringstream ss(m);
    std::set<std::string> typed;
    for (std::string line; std::getline(ss, line);) {
        if (line.rfind("# TYPE ", 0) == 0) typed.insert(line.substr(7, line.find(' ', 7) - 7));
        if (line.empty() || line[0] == '#') continue;
        const std::string name = line.substr(0, line.find_first_of("{ "));
        EXPECT_TRUE(typed.count(name)) << line;
    }
}

} // namespace
