// The run-time dump: sections chosen by "--type", item windows, the output
// limit, the three routes (buffer, file, standard output) and bad handles.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>

#include "log_capture.h"
#include "seg_env.h"

namespace segvault_test {
namespace {

// Pointers (long hex numbers or "(nil)"), times and the dump counter differ
// from run to run.
std::string normalised(const std::string &t) {
    std::string s = std::regex_replace(t, std::regex(R"(0x[0-9a-f]{6,}|\(nil\))"), "P");
    s = std::regex_replace(s, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\])"), "[T]");
    return std::regex_replace(s, std::regex(R"(smss\.dump\[\d+\])"), "smss.dump[N]");
}

// Whole lines; the blank line after the begin line belongs to it.
std::vector<std::string> units(const std::string &t) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < t.size()) {
        size_t e = t.find("\r\n", at);
        e = e == std::string::npos ? t.size() : e + 2;
        std::string u = t.substr(at, e - at);
        if (u == "\r\n" && !out.empty())
            out.back() += u;
        else
            out.push_back(u);
        at = e;
    }
    return out;
}

// One letter per line: B begin, D store, C cluster, W writer, R reader,
// w / r / c the "no writers / readers / cluster" lines, E end; then the total.
std::string kinds(const std::string &text) {
    std::string k;
    for (const auto &u0 : units(text)) {
        std::string u = normalised(u0);
        if (u.find("]begin--start[") != std::string::npos) k += 'B';
        else if (u.rfind("P{dev_hdl[", 0) == 0) k += 'D';
        else if (u.rfind("P{in_dev{", 0) == 0) k += 'C';
        else if (u.rfind("P{hdl:P{magic:writ", 0) == 0) k += 'W';
        else if (u.rfind("P{hdl[P{magic:read", 0) == 0) k += 'R';
        else if (u == "no writers in cluster\r\n") k += 'w';
        else if (u == "no readers in cluster\r\n") k += 'r';
        else if (u == "no cluster in dev\r\n") k += 'c';
        else if (u.find("]end-----total-matched-counts[") != std::string::npos) {
            k += 'E';
            k += u.substr(u.find("counts[") + 7, u.find(']', u.find("counts[")) - u.find("counts[") - 7);
        } else k += '?';
    }
    return k;
}

struct dump_args {
    std::vector<std::string> words;
    uint32_t start = 0, counts = 0;
};

int32_t dump_to(smss_dev *h, const dump_args &a, std::vector<char> &buf, uint32_t size, const char *file = nullptr) {
    std::vector<char *> argv;
    for (const auto &w : a.words) argv.push_back(const_cast<char *>(w.c_str()));
    return smss_runtime_dump(h, uint32_t(argv.size()), argv.empty() ? nullptr : argv.data(),
                             buf.empty() ? nullptr : buf.data(), file, a.start, a.counts, size);
}

std::string dump_text(smss_dev *h, const dump_args &a, uint32_t size = 1 << 20) {
    std::vector<char> buf(size, '\x5A');
    int32_t n = dump_to(h, a, buf, size);
    EXPECT_GE(n, 0);
    if (n < 0) return {};
    EXPECT_EQ(size_t(n), std::strlen(buf.data()));
    return std::string(buf.data(), size_t(n));
}

// Cluster 2 with a writer and a reader, cluster 3 with a reader only.
struct two_clusters {
    seg_env env;
    smss_cluster_hdl *w2, *r2, *r3;
    two_clusters() {
        w2 = env.alloc(1);
        EXPECT_EQ(0, env.whole(w2, 300, 1, 2));
        auto *w3 = env.alloc(2);
        EXPECT_EQ(0, env.whole(w3, 300, 3, 4));
        EXPECT_EQ(0, env.close(w3));
        r2 = env.open(2, 'r');
        r3 = env.open(3, 'r');
        EXPECT_TRUE(w2 && r2 && r3);
    }
    ~two_clusters() {
        EXPECT_EQ(0, env.close(r3));
        EXPECT_EQ(0, env.close(r2));
        EXPECT_EQ(0, env.close(w2));
    }
};

TEST(seg_dump, sections_by_type) {
    two_clusters t;
    struct row {
        std::vector<std::string> words;
        const char *want;
    };
    const row rows[] = {
        {{}, "BCCE0"},
        {{"--type", "default"}, "BCCE0"},
        {{"--type="}, "BCCE0"},
        {{"--type", "all"}, "BDWRwRE4"},
        {{"--type", "dev"}, "BDE1"},
        {{"--type", "writer"}, "BWwE1"},
        {{"--type", "reader"}, "BRRE2"},
        {{"--type", "dev,writer"}, "BDWwE2"},
        {{"--type", "cluster,writer"}, "BWCwE1"},
        {{"--type", "cluster,reader"}, "BRRE2"},
        {{"--type", "cluster,writer,reader"}, "BWRwRE3"},
        {{"--type", "nothing"}, "BE0"},
        {{"--filter", "", "--type", "all"}, "BDWRwRE4"},
    };
    for (const auto &x : rows) {
        std::string label;
        for (const auto &w : x.words) label += w + " ";
        EXPECT_EQ(x.want, kinds(dump_text(t.env.h(), {x.words}))) << label;
    }
    // The lines carry the objects' fields.
    auto text = normalised(dump_text(t.env.h(), {{"--type", "all"}}));
    EXPECT_NE(std::string::npos, text.find("state[0], sector_size[512], cluster_size[65536], total_cluster_num[6],"));
    EXPECT_NE(std::string::npos, text.find("seg_cnt[1], data_size[300]}}, seg_index_cache_w{cnt[0], start_id[0],head[P]}}}, curr_seg_w[P{flags[0x0]"));
    EXPECT_NE(std::string::npos, text.find("], remain_data[0],curr_offset[0], seg_id[4294967295], seg_info[P{"));
    EXPECT_NE(std::string::npos, text.find(", pcache[P{cache_type[0], cache_len[0], addr[P], data_len[0], base_pos_in_stor[0],cursor[0], waiting_flush[0], dirty_area[{head[0], tai[0]}]}]}\r\n"));
    EXPECT_NE(std::string::npos, text.find("[T] smss.dump[N]begin--start[0]-----------------------------\r\n\r\n"));
    EXPECT_NE(std::string::npos, text.find("[T] smss.dump[N]end-----total-matched-counts[4]-------------------\r\n"));
}

TEST(seg_dump, store_without_clusters_and_help) {
    seg_env env;
    EXPECT_EQ("BcE0", kinds(dump_text(env.h(), {})));
    auto text = dump_text(env.h(), {{"--help"}});
    const std::string help =
        " --help      : get help\r\n --filter    : filter string, if empty all items will be matched.\r\n"
        " --type      : type list split by \",\"\r\n     dev             : output storage dev\r\n"
        "     cluster         : output cluster\r\n     writer          : output writer\r\n"
        "     reader          : output reader\r\n     all             : output all type\r\n"
        "     default         : same as cluster\r\n";
    ASSERT_EQ(help, text.substr(0, help.size()));
    EXPECT_EQ("BcE0", kinds(text.substr(help.size())));
    // Every dump has its own number, the same in its begin and end lines.
    std::smatch m1, m2;
    std::string a = dump_text(env.h(), {}), b = dump_text(env.h(), {});
    ASSERT_TRUE(std::regex_search(a, m1, std::regex(R"(smss\.dump\[(\d+)\]begin)")));
    ASSERT_TRUE(std::regex_search(b, m2, std::regex(R"(smss\.dump\[(\d+)\]begin)")));
    EXPECT_EQ(std::stoul(m1[1]) + 1, std::stoul(m2[1]));
    EXPECT_NE(std::string::npos, b.find("smss.dump[" + m2[1].str() + "]end"));
}

TEST(seg_dump, item_window) {
    two_clusters t;
    const std::vector<std::string> all{"--type", "all"};
    // Items: store 0, writer 1, reader 2 (cluster 2), reader 3 (cluster 3).
    EXPECT_EQ("BWRwE4", kinds(dump_text(t.env.h(), {all, 1, 2})));
    EXPECT_EQ("BwRE4", kinds(dump_text(t.env.h(), {all, 3, 5})));
    EXPECT_EQ("BwE4", kinds(dump_text(t.env.h(), {all, 4, 0})));
    EXPECT_EQ("BE1", kinds(dump_text(t.env.h(), {{"--type", "dev"}, 1, 0})));
    // A window at the top of the range does not wrap to nothing.
    EXPECT_EQ("BwE4", kinds(dump_text(t.env.h(), {all, 0xFFFFFFF0u, 0x100})));
    EXPECT_EQ("BWRwRE4", kinds(dump_text(t.env.h(), {all, 1, 0xFFFFFFFFu})));
}

TEST(seg_dump, counts_zero_is_a_window_of_256) {
    seg_env env;
    auto *w = env.alloc();
    ASSERT_EQ(0, env.whole(w, 100, 1, 2));
    std::vector<smss_cluster_hdl *> rs;
    for (int i = 0; i < 300; ++i) {
        rs.push_back(env.open(2, 'r'));
        ASSERT_NE(nullptr, rs.back());
    }
    // Item 0 is the writer: 256 lines from it, the rest counted.
    auto k = kinds(dump_text(env.h(), {{"--type", "writer,reader"}}));
    EXPECT_EQ("BW" + std::string(255, 'R') + "E301", k);
    k = kinds(dump_text(env.h(), {{"--type", "reader"}, 100, 0}));
    EXPECT_EQ("B" + std::string(200, 'R') + "E300", k);
    for (auto *r : rs) EXPECT_EQ(0, env.close(r));
    EXPECT_EQ(0, env.close(w));
}

TEST(seg_dump, filter_matches_line_text) {
    two_clusters t;
    // Only lines holding the text are written and numbered.
    EXPECT_EQ("BRE1", kinds(dump_text(t.env.h(), {{"--type", "all", "--filter", "phy_id[3]"}})));
    EXPECT_EQ("BCE0", kinds(dump_text(t.env.h(), {{"--filter=phy_id[3]"}})));
    EXPECT_EQ("BE0", kinds(dump_text(t.env.h(), {{"--type", "all", "--filter", "no such text"}})));
}

// The dump counter's width shows in the begin and end lines: keep it from
// changing width within a test.
void steady_counter(smss_dev *h, uint32_t calls) {
    for (;;) {
        std::smatch m;
        std::string t = dump_text(h, {{"--type", "nothing"}});
        if (!std::regex_search(t, m, std::regex(R"(smss\.dump\[(\d+)\])"))) return;
        unsigned long n = std::stoul(m[1]);
        if (std::to_string(n + 1).size() == std::to_string(n + calls).size()) return;
    }
}

TEST(seg_dump, output_limit_keeps_whole_lines) {
    two_clusters t;
    const dump_args all{{"--type", "all"}};
    const uint32_t probes = 64;
    steady_counter(t.env.h(), probes + 2);
    const std::string full = dump_text(t.env.h(), all);
    const auto u = units(full);
    ASSERT_EQ(7u, u.size());
    // Sizes at and around every line boundary, plus one inside each line.
    std::vector<uint32_t> sizes;
    uint32_t at = 0;
    for (const auto &x : u) {
        sizes.push_back(at + uint32_t(x.size()) / 2);
        at += uint32_t(x.size());
        for (uint32_t d : {0u, 1u, 2u}) sizes.push_back(at + d);
    }
    ASSERT_LE(sizes.size(), probes);
    for (uint32_t size : sizes) {
        SCOPED_TRACE(size);
        // The lines that fit with room for the terminating zero, and not one
        // after the first that does not.
        std::string want;
        for (const auto &x : u) {
            if (want.size() + x.size() > size - 1) break;
            want += x;
        }
        std::vector<char> buf(size + 8, '\x5A');
        int32_t n = dump_to(t.env.h(), all, buf, size);
        ASSERT_EQ(int32_t(want.size()), n);
        EXPECT_EQ(normalised(want), normalised(std::string(buf.data(), size_t(n))));
        EXPECT_EQ('\0', buf[size_t(n)]);
        EXPECT_EQ('\x5A', buf[size]);  // nothing past the buffer
    }
    // A short line after one that did not fit is not written either: the
    // writer line fails, the following "no writers" line would have fitted.
    const uint32_t before_writer = uint32_t(u[0].size() + u[1].size());
    std::vector<char> buf(before_writer + 40, '\x5A');
    ASSERT_EQ(int32_t(before_writer), dump_to(t.env.h(), all, buf, uint32_t(buf.size())));
    EXPECT_EQ("BD", kinds(std::string(buf.data())));

    // Size 0 takes nothing at all; a buffer too small for the begin line
    // holds an empty text.
    std::vector<char> none(4, '\x5A');
    EXPECT_EQ(0, dump_to(t.env.h(), all, none, 0));
    EXPECT_EQ('\x5A', none[0]);
    EXPECT_EQ(0, dump_to(t.env.h(), all, none, 4));
    EXPECT_EQ('\0', none[0]);
}

std::string file_text(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(seg_dump, routes_to_a_file_and_to_standard_output) {
    two_clusters t;
    const dump_args all{{"--type", "all"}};
    const std::string want = normalised(dump_text(t.env.h(), all));
    const std::string path = ::testing::TempDir() + "seg_dump_" + std::to_string(getpid()) + ".txt";
    std::vector<char> nobuf;

    int32_t n = dump_to(t.env.h(), all, nobuf, 0, path.c_str());
    std::string got = file_text(path);
    EXPECT_EQ(size_t(n), got.size());
    EXPECT_EQ(want, normalised(got));
    // The stream limit counts whole lines too: only the begin line fits.
    const size_t begin_len = units(got)[0].size();
    n = dump_to(t.env.h(), all, nobuf, uint32_t(begin_len + 10), path.c_str());
    got = file_text(path);
    EXPECT_EQ(begin_len, size_t(n));
    EXPECT_EQ("B", kinds(got));
    std::remove(path.c_str());

    // Without a buffer or a file, and with a file that cannot be made, the
    // text goes to standard output.
    for (const char *file : {static_cast<const char *>(nullptr), "", "/nonexistent-dir/x/dump.txt"}) {
        SCOPED_TRACE(file ? file : "(none)");
        ::testing::internal::CaptureStdout();
        n = dump_to(t.env.h(), all, nobuf, 0, file);
        std::string out = ::testing::internal::GetCapturedStdout();
        // The failed open may print its own line first.
        size_t at = out.find("] smss.dump[");
        ASSERT_NE(std::string::npos, at);
        at = out.rfind('\n', at);
        at = at == std::string::npos ? 0 : at + 1;
        EXPECT_EQ(want, normalised(out.substr(at)));
        EXPECT_EQ(out.size() - at, size_t(n));
    }
}

TEST(seg_dump, bad_handles_write_nothing) {
    seg_env env;
    smss_dev bogus{{'x', 'y', 'z', 'w'}};
    const std::string path = ::testing::TempDir() + "seg_dump_bad_" + std::to_string(getpid()) + ".txt";
    std::vector<char> buf(64, '\x5A');
    orvex_test::log_capture cap;
    dump_args a{{"--type", "all", "--filter", "x", "extra"}, 1, 2};
    EXPECT_EQ(smss_err_invalid_obj, dump_to(&bogus, a, buf, 3, path.c_str()));
    EXPECT_EQ('\x5A', buf[0]);
    ASSERT_EQ(1u, cap.count());
    const std::string line = normalised(cap.lines()[0]);
    EXPECT_EQ(0u, line.find("[T] err: smss_runtime_dump(mod[P{magic[xyzw]}], argc[5], argv[--type all --filter x ...], "
                            "buf[P], file[" + path + "], start[1], counts[2], size[3]) invalid magic[P]. "
                            "src/frameworks/lib/orvex/segvault/smss_dump:")) << line;
    EXPECT_EQ("\r\n", line.substr(line.size() - 2));
    EXPECT_TRUE(cap.has({") invalid magic[0x777a7978]. "}));
    // No file was made for a call that failed.
    EXPECT_NE(0, access(path.c_str(), F_OK));

    cap.clear();
    std::vector<char *> two{const_cast<char *>("--help"), nullptr};
    EXPECT_EQ(smss_err_invalid_obj, smss_runtime_dump(&bogus, 2, two.data(), nullptr, nullptr, 0, 0, 0));
    EXPECT_TRUE(cap.has({"argc[2], argv[--help    ], buf[(nil)], file[]"}));
    EXPECT_EQ(smss_err_invalid_pointer, smss_runtime_dump(nullptr, 0, nullptr, buf.data(), nullptr, 0, 0, 64));
    EXPECT_EQ('\x5A', buf[0]);
    EXPECT_TRUE(env.dev().calls().empty());
}

} // namespace
} // namespace segvault_test
