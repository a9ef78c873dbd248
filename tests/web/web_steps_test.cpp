// Clock steps on the timeline: a frame capture marked after a wall-clock
// step, and a store of an older capture whose clock went back unmarked,
// both listed in clock_steps at the frame's time, each starting a run.
// orvex-web here reads a store no recorder serves (--store), as after one
// stopped.
#include <gtest/gtest.h>

#include "filedev.h"
#include "store_rec.h"
#include "web_proc.h"

namespace {

using webtest::json;
using webtest::k_base;

// 100 frames of 40 ms from base, then (marked or not) 100 more from
// base + back_to, then 100 more after those.
bool write_store(const std::string &img, bool mark, uint64_t back_to) {
    smss_dev_ctrl ctrl{};
    if (filedev_open(&ctrl, img.c_str(), 8ull << 20, FILEDEV_CREATE) != 0) return false;
    smss_dev *dev = smss_create(&ctrl);
    smss_format_param fp{512, 64u << 10, 8ull << 20, 0};
    bool ok = dev && smss_format(dev, &fp) == 0;
    {
        orvex_rec::channel_writer w(dev, {"video", orvex_rec::data_h264});
        const uint8_t au[8] = {0, 0, 0, 1, 0x65, 1, 2, 3};
        std::string err;
        for (int i = 0; ok && i < 300; ++i) {
            const uint64_t t = i < 100 ? k_base + i * 40 : k_base + back_to + (i - 100) * 40;
            ok = w.write(au, sizeof au, t, t + 40, i % 25 == 0, err, orvex_rec::channel_writer::no_seq, 0,
                         mark && i == 100 ? orvex_rec::seg_flag_clock_step : 0) == 0;
        }
    }
    if (dev) smss_destroy(dev);
    filedev_close(&ctrl);
    return ok;
}

struct step_case {
    const char *name;
    bool mark;
    int64_t back_to; // ms from the base where frame 100 lands
};

void PrintTo(const step_case &c, std::ostream *os) { *os << c.name; }

class clock_steps : public ::testing::TestWithParam<step_case> {};

TEST_P(clock_steps, are_listed_where_the_frame_after_them_starts) {
    const step_case &c = GetParam();
    webtest::stack s(std::string("cs") + c.name, {}, {});
    ASSERT_TRUE(s.ready()) << s.web_log();
    const std::string img = s.dir() + "/old.img";
    ASSERT_TRUE(write_store(img, c.mark, uint64_t(c.back_to)));
    // A second orvex-web on the image alone, no recorder answering.
    const std::string log = s.dir() + "/steps.log";
    pid_t web = rectest::spawn("orvex-web", {"--bus", s.key() + "x", "--listen", "127.0.0.1:0", "--store", img}, log);
    const int port = webtest::wait_listening(log, web, 20000);
    ASSERT_GT(port, 0) << tooltest::slurp(log);
    httplib::Client cl("127.0.0.1", port);
    auto r = cl.Get("/api/recordings?channel=video&from=" + std::to_string(k_base - 60000) + "&to=" +
                    std::to_string(k_base + 60000));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    json j = webtest::body_json(r);
    const uint64_t at = k_base + uint64_t(c.back_to);
    ASSERT_EQ(j["clock_steps"].size(), 1u) << r->body;
    EXPECT_EQ(j["clock_steps"][0]["at"].get<uint64_t>(), at);
    // The frames after the step are a run of their own.
    bool run_there = false;
    for (const json &run : j["runs"]) run_there |= run["from"].get<uint64_t>() == at;
    EXPECT_TRUE(run_there) << r->body;
    kill(web, SIGTERM);
    EXPECT_EQ(rectest::wait_end(web, 20000), 0) << tooltest::slurp(log);
}

INSTANTIATE_TEST_SUITE_P(stores, clock_steps,
                         ::testing::Values(step_case{"marked_back", true, -30000},
                                           step_case{"marked_forward", true, 20000},
                                           step_case{"unmarked_back", false, -30000}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
