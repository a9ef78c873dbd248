// orvex-store's destructive commands destroy only what they were asked
// to: format refuses foreign data and mounted devices and reserves its
// room; export replaces its target only when complete, and an interrupt
// leaves neither a partial file nor a temporary.
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <vector>

#include "tool.h"
#include "tmpfs.h"
#include "json_shapes.h"
#include "tool_run.h"

namespace {

using namespace tooltest;
namespace fs = std::filesystem;

const std::string k_tool = ORVEX_STORE_TOOL;
const std::string k_data = ORVEX_DEMO_DATA;

run_result tool(const std::string &args) { return run(quote(k_tool) + " " + args); }

void put_bytes(const std::string &path, const std::string &b) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(b.data(), std::streamsize(b.size()));
}

// Names in dir other than the ones a test made: a temporary left behind.
std::vector<std::string> strays(const std::string &dir, const std::vector<std::string> &known) {
    std::vector<std::string> left;
    for (const auto &e : fs::directory_iterator(dir)) {
        const std::string n = e.path().filename();
        if (std::find(known.begin(), known.end(), n) == known.end()) left.push_back(n);
    }
    return left;
}

class store_safety : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = ::testing::TempDir() + "store_safety_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // A store with the demo streams recorded copies times over.
    std::string recorded(const std::string &name, const std::string &size, int copies) {
        const std::string img = dir_ + "/" + name;
        run_result f = tool("format " + quote(img) + " --size " + size);
        EXPECT_EQ(f.code, 0) << f.err;
        for (int i = 0; i < copies; ++i) {
            run_result r = tool("import " + quote(img) + " --video " + quote(k_data + "/demo.h264") + " --audio " +
                                quote(k_data + "/demo.aac") + " --start " + (i ? "end+40" : "1000"));
            EXPECT_EQ(r.code, 0) << r.err;
        }
        return img;
    }
    std::string dir_;
};

// What the target holds, each refused with its name and left byte for byte
// as it was (an MP4 given --size not even grown); --force overwrites.
TEST_F(store_safety, format_refuses_what_is_not_a_store_unless_forced) {
    struct row {
        const char *name;
        std::string make; // shell command making the file $F
        const char *says;
        const char *size;
    } rows[] = {
        {"ext4", "truncate -s 8M \"$F\" && mkfs.ext4 -q -L cam \"$F\"", "a file system (ext4, label \"cam\")", ""},
        {"vfat", "mkfs.vfat -C \"$F\" 8192 >/dev/null", "a file system (vfat", ""},
        {"mp4", "ffmpeg -nostdin -v error -f lavfi -i testsrc=d=1:s=64x48 -t 1 -y -f mp4 \"$F\"", "an MP4 file",
         "--size 8M"},
        {"gpt", "truncate -s 8M \"$F\" && printf 'label: gpt\\n' | sfdisk -q \"$F\"", "a partition table (gpt)", ""},
        {"random", "head -c 4096 /dev/urandom > \"$F\" && truncate -s 8M \"$F\"", "data in its first MiB", ""},
        {"late byte", "truncate -s 8M \"$F\" && printf x | dd of=\"$F\" bs=1 seek=1000000 conv=notrunc 2>/dev/null",
         "a non-zero byte at offset 1000000", ""},
    };
    for (const row &r : rows) {
        const std::string f = dir_ + "/target.img";
        fs::remove(f);
        run_result m = run("F=" + quote(f) + " bash -c " + quote(r.make));
        ASSERT_EQ(m.code, 0) << r.name << ": " << m.err;
        const std::string before = slurp(f);
        run_result x = tool("format " + quote(f) + " " + r.size);
        EXPECT_EQ(x.code, orvex_tool::exit_failed) << r.name;
        EXPECT_NE(x.err.find(r.says), std::string::npos) << r.name << ": " << x.err;
        EXPECT_NE(x.err.find("add --force to overwrite it"), std::string::npos) << r.name << ": " << x.err;
        EXPECT_EQ(x.err.find("err:"), std::string::npos) << r.name << ": " << x.err;
        EXPECT_TRUE(slurp(f) == before) << r.name << ": the target changed";
        run_result y = tool("format " + quote(f) + " " + r.size + " --force");
        EXPECT_EQ(y.code, 0) << r.name << ": " << y.err;
        EXPECT_EQ(tool("info " + quote(f)).code, 0) << r.name;
    }
    // Zeros, or a store (kept as before: --force replaces it), need no word.
    const std::string zero = dir_ + "/zero.img";
    ASSERT_EQ(run("truncate -s 8M " + quote(zero)).code, 0);
    EXPECT_EQ(tool("format " + quote(zero)).code, 0);
    run_result again = tool("format " + quote(zero));
    EXPECT_EQ(again.code, orvex_tool::exit_failed);
    EXPECT_NE(again.err.find("already holds a store"), std::string::npos) << again.err;
}

// A loop device with a mounted file system is refused as mounted, --force
// or not, and nothing on it changes.
TEST_F(store_safety, a_mounted_device_is_refused_as_mounted) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a loop device and a mount";
    // Mounted in a namespace of our own: a namespace another test makes while
    // the mount stands would copy it and keep the device busy after umount.
    ASSERT_EQ(boxtest::detail::enter_mount_namespace(), "");
    const std::string img = dir_ + "/ext.img", at = dir_ + "/mnt";
    fs::create_directories(at);
    ASSERT_EQ(run("truncate -s 8M " + quote(img) + " && mkfs.ext4 -q " + quote(img)).code, 0);
    run_result l = run("losetup -f --show " + quote(img));
    ASSERT_EQ(l.code, 0) << l.err;
    const std::string loop = l.out.substr(0, l.out.find('\n'));
    run_result mnt = run("mount " + quote(loop) + " " + quote(at));
    for (const char *extra : {"", " --force"}) {
        if (mnt.code != 0) break;
        run_result x = tool("format " + quote(loop) + extra);
        EXPECT_EQ(x.code, orvex_tool::exit_failed) << extra;
        EXPECT_NE(x.err.find(loop + " is mounted on " + at), std::string::npos) << x.err;
    }
    if (mnt.code == 0) run("umount " + quote(at));
    const std::string before = slurp(img);
    // Unmounted, it is a device holding a file system.
    run_result u = tool("format " + quote(loop));
    EXPECT_NE(u.err.find("a file system (ext4)"), std::string::npos) << u.err;
    run("losetup -d " + quote(loop));
    ASSERT_EQ(mnt.code, 0) << mnt.err;
    EXPECT_TRUE(slurp(img) == before);
}

// A small tmpfs of the test's own, in the test process's own mount
// namespace (the tool runs in it too), gone with the process.
struct small_fs {
    boxtest::tmpfs fs;
    std::string at;
    bool ok;
    small_fs(const std::string &dir, uint64_t bytes)
        : fs(dir + "/small", bytes), at(dir + "/small"), ok(fs.error.empty()) {}
    void fill() const { fs.fill(0); }
};

// On a small file system format takes its room before it writes, or says
// how much there is: no image whose free clusters cannot be written.
TEST_F(store_safety, format_reserves_the_room_it_formats) {
    small_fs small(dir_, 4 << 20);
    ASSERT_TRUE(small.ok) << small.fs.error;
    const std::string &at = small.at;
    const std::string big = at + "/big.img", fits = at + "/fits.img";
    run_result x = tool("format " + quote(big) + " --size 64M");
    EXPECT_EQ(x.code, orvex_tool::exit_failed);
    EXPECT_NE(x.err.find("bytes free"), std::string::npos) << x.err;
    EXPECT_FALSE(fs::exists(big));
    // An existing sparse file is given its blocks too.
    ASSERT_EQ(run("truncate -s 3M " + quote(fits)).code, 0);
    run_result y = tool("format " + quote(fits) + " --cluster-size 64K");
    EXPECT_EQ(y.code, 0) << y.err;
    struct stat st {};
    ASSERT_EQ(stat(fits.c_str(), &st), 0);
    EXPECT_GE(uint64_t(st.st_blocks) * 512, uint64_t(st.st_size));
}

// Failures carry their reason in words, never a bare code; a file that
// cannot be made is status 3 like every file the command line names.
TEST_F(store_safety, errors_say_why_in_words) {
    const std::string good = recorded("g.img", "8M", 1);
    small_fs small(dir_, 4 << 20);
    ASSERT_TRUE(small.ok) << small.fs.error;
    // An image whose data area lost its blocks on a file system then filled.
    const std::string img = small.at + "/card.img";
    ASSERT_EQ(tool("format " + quote(img) + " --size 2M --cluster-size 64K").code, 0);
    ASSERT_EQ(run("fallocate -p -o 256K -l 1792K " + quote(img)).code, 0);
    small.fill();
    struct row {
        std::string args;
        int code;
        std::string says;
    } rows[] = {
        {"import " + quote(img) + " --video " + quote(k_data + "/demo.h264") + " --start 1000",
         orvex_tool::exit_failed, "writing to the device failed (smss_err_write_fail): No space left on device"},
        {"export " + quote(good) + " " + quote(small.at + "/clip.mp4"), orvex_tool::exit_failed,
         "No space left on device"},
        {"export " + quote(good) + " " + quote(dir_ + "/no/such/clip.mp4"), orvex_tool::exit_no_image,
         "cannot create " + dir_ + "/no/such/clip.mp4: No such file or directory"},
    };
    for (const row &r : rows) {
        run_result x = tool(r.args);
        EXPECT_EQ(x.code, r.code) << r.args << ": " << x.err;
        EXPECT_NE(x.err.find(r.says), std::string::npos) << r.args << ": " << x.err;
        EXPECT_FALSE(std::regex_search(x.err, std::regex(R"(\(-[0-9]+\))"))) << "a bare code: " << x.err;
    }
    EXPECT_FALSE(fs::exists(small.at + "/clip.mp4"));
}

// An export needs the room of the file it makes, not a 4 MiB head: on a
// 4 MiB file system a clip is compact, and one too big for a second copy
// still has moov in front of its media.
TEST_F(store_safety, an_export_needs_only_its_room) {
    const std::string img = recorded("g.img", "32M", 12);
    small_fs small(dir_, 4 << 20);
    ASSERT_TRUE(small.ok) << small.fs.error;
    struct row {
        const char *range;
        std::vector<std::string> boxes;
    } rows[] = {
        {"--from 1000 --to 6000", {"ftyp", "moov", "mdat"}},
        {"", {"ftyp", "moov", "skip", "wide", "mdat"}},
    };
    for (const row &r : rows) {
        const std::string out = small.at + "/clip.mp4";
        fs::remove(out);
        run_result x = tool("export " + quote(img) + " " + r.range + " " + quote(out));
        ASSERT_EQ(x.code, 0) << r.range << ": " << x.err;
        // Top-level boxes: 32-bit sizes here, all below 4 GiB.
        const std::string f = slurp(out);
        std::vector<std::string> types;
        uint64_t media = 0;
        for (size_t at = 0; at + 8 <= f.size();) {
            const uint32_t size = uint32_t(uint8_t(f[at])) << 24 | uint32_t(uint8_t(f[at + 1])) << 16 |
                                  uint32_t(uint8_t(f[at + 2])) << 8 | uint8_t(f[at + 3]);
            types.push_back(f.substr(at + 4, 4));
            if (types.back() == "mdat") media = size;
            if (size < 8) break;
            at += size;
        }
        EXPECT_EQ(types, r.boxes) << r.range;
        EXPECT_LT(f.size(), media + 256 * 1024) << r.range;
        run_result d = run("ffmpeg -nostdin -v error -i " + quote(out) + " -f null -");
        EXPECT_EQ(d.out + d.err, "") << r.range;
    }
}

// A failed export leaves the file it would have replaced as it was, and
// no temporary beside it; a complete one replaces it.
TEST_F(store_safety, export_replaces_its_target_only_when_complete) {
    const std::string img = recorded("g.img", "8M", 1);
    const std::string out = dir_ + "/clip.mp4", link = dir_ + "/link.mp4";
    put_bytes(out, "the old clip");
    fs::create_symlink("clip.mp4", link);
    const std::vector<std::string> known = {"g.img", "clip.mp4", "link.mp4"};
    struct row {
        std::string args;
        int code;
    } rows[] = {
        {"--from 100000 --to 200000 --force", orvex_tool::exit_failed}, // empty range
        {"--video-channel cam9 --force", orvex_tool::exit_failed},      // no such channel
        {"", orvex_tool::exit_failed},                                  // exists, no --force
    };
    for (const row &r : rows)
        for (const std::string &target : {out, link}) {
            run_result x = tool("export " + quote(img) + " " + r.args + " " + quote(target));
            EXPECT_EQ(x.code, r.code) << r.args << " " << target << ": " << x.err;
            EXPECT_EQ(slurp(out), "the old clip") << r.args << " " << target;
            EXPECT_TRUE(fs::is_symlink(link));
            EXPECT_EQ(strays(dir_, known), std::vector<std::string>{}) << r.args;
            EXPECT_EQ(x.err.find(".orvex-"), std::string::npos) << "names its temporary: " << x.err;
        }
    chmod(out.c_str(), 0640);
    run_result ok = tool("export " + quote(img) + " --force " + quote(link));
    ASSERT_EQ(ok.code, 0) << ok.err;
    EXPECT_NE(ok.out.find("exported " + link), std::string::npos) << ok.out;
    EXPECT_TRUE(fs::is_symlink(link)) << "the link is followed, not replaced";
    EXPECT_GT(fs::file_size(out), 100000u);
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the replaced file's mode is kept";
    EXPECT_EQ(strays(dir_, known), std::vector<std::string>{});
}

// SIGINT, SIGTERM or SIGHUP while an export runs (sent the moment its
// temporary appears): the process ends by that signal, the old file is as
// it was and nothing else is left in the directory.
TEST_F(store_safety, an_interrupted_export_leaves_nothing) {
    const std::string img = recorded("g.img", "32M", 12);
    const std::string out = dir_ + "/clip.mp4";
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        put_bytes(out, "the old clip");
        int in = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(in, 0);
        ASSERT_GE(inotify_add_watch(in, dir_.c_str(), IN_CREATE), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(k_tool.c_str(), k_tool.c_str(), "export", img.c_str(), "--force", out.c_str(), nullptr);
            _exit(127);
        }
        // The first name created beside the target is the export's.
        pollfd p{in, POLLIN, 0};
        const int ready = poll(&p, 1, 20000);
        kill(pid, sig);
        close(in);
        int st = 0;
        ASSERT_EQ(waitpid(pid, &st, 0), pid);
        ASSERT_EQ(ready, 1) << "no temporary within 20 s";
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << strsignal(sig) << ": status " << st;
        EXPECT_EQ(slurp(out), "the old clip") << strsignal(sig);
        EXPECT_EQ(strays(dir_, {"g.img", "clip.mp4"}), std::vector<std::string>{}) << strsignal(sig);
    }
}

} // namespace

namespace {

// H.265 input that cannot be recorded is refused in one line with its
// reason, the image left as it was: a stream whose head or pictures are
// missing, garbage behind its parameter sets, and a channel that holds
// H.264 already (an MP4 track keeps one codec).
TEST_F(store_safety, bad_h265_imports_are_refused_in_one_line) {
    const std::string img = recorded("g.img", "8M", 1);
    const std::string clip = dir_ + "/clip.h265";
    run_result m = run("ffmpeg -nostdin -v error -f lavfi -i testsrc=d=1:s=64x48:r=10 -c:v libx265 "
                       "-x265-params log-level=none:bframes=2 -f hevc -y " + quote(clip));
    ASSERT_EQ(m.code, 0) << m.err;
    const std::string bytes = slurp(clip);
    // Offsets of the first IDR slice (type 19 or 20) and the one after it.
    std::vector<size_t> units;
    for (size_t k = 0; k + 4 < bytes.size(); ++k)
        if (bytes.compare(k, 3, std::string("\0\0\1", 3)) == 0) units.push_back(k + 3);
    size_t idr = 0, after = 0;
    for (size_t k = 0; k + 1 < units.size() && !idr; ++k)
        if (((uint8_t(bytes[units[k]]) >> 1) & 0x3F) == 19 || ((uint8_t(bytes[units[k]]) >> 1) & 0x3F) == 20) {
            idr = units[k];
            after = units[k + 1] - 3;
        }
    ASSERT_GT(idr, 4u);
    std::string garbage = bytes.substr(0, idr);
    for (int i = 0; i < 64; ++i) garbage += std::string("\0\0\1", 3) + char(0x02 + 2 * (i % 9)) + '\x01' +
                                         std::string(size_t(5 + i), char(0xA5 ^ i));
    struct row {
        const char *name;
        std::string input;
        const char *args;
        const char *says;
    } rows[] = {
        {"parameter sets only", bytes.substr(0, idr - 4), "--start end", "holds no coded pictures"},
        {"head cut off", bytes.substr(after), "--video-channel g5 --start end", "presentation order"},
        {"garbage pictures", garbage, "--video-channel g5 --start end", "presentation order"},
        {"channel holds h264", bytes, "--start end", "channel video holds h264"},
    };
    const std::string before = slurp(img);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string in = dir_ + "/in.h265";
        std::ofstream(in, std::ios::binary | std::ios::trunc) << r.input;
        run_result x = tool("import " + quote(img) + " --video " + quote(in) + " " + r.args);
        EXPECT_EQ(x.code, orvex_tool::exit_failed) << x.err;
        EXPECT_NE(x.err.find(r.says), std::string::npos) << x.err;
        EXPECT_EQ(std::count(x.err.begin(), x.err.end(), '\n'), 1) << x.err;
        EXPECT_TRUE(slurp(img) == before);
    }
    // Into a channel of its own it records, and exports as hvc1.
    run_result ok = tool("import " + quote(img) + " --video " + quote(clip) + " --video-channel cam5 --start end");
    ASSERT_EQ(ok.code, 0) << ok.err;
    const std::string out = dir_ + "/cam5.mp4";
    run_result e = tool("export " + quote(img) + " " + quote(out) + " --video-channel cam5 --audio-channel -");
    ASSERT_EQ(e.code, 0) << e.err;
    run_result p = run("ffprobe -v error -show_entries stream=codec_name,codec_tag_string,nb_frames -of csv=p=0 " +
                       quote(out));
    EXPECT_EQ(p.out, "hevc,hvc1,10\n");
}

} // namespace

#include <nlohmann/json.hpp>

namespace {

// --json on every command that reports, times in one shape {"ms", "utc"},
// and a failure as {"error": {"code", "name", "message"}} on standard
// output next to its line on standard error.
TEST_F(store_safety, json_on_every_report_and_for_errors) {
    const std::string img = dir_ + "/j.img", out = dir_ + "/j.mp4";
    auto parsed = [](const run_result &r, const std::string &what) {
        auto j = nlohmann::json::parse(r.out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << what << ": " << r.out;
        return j;
    };
    auto is_time = [](const nlohmann::json &t) { return t.is_object() && t.contains("ms") && t.contains("utc"); };
    run_result f = tool("--json format " + quote(img) + " --size 8M --cluster-size 64K");
    ASSERT_EQ(f.code, 0) << f.err;
    auto fj = parsed(f, "format");
    EXPECT_EQ(fj["clusters"], 128);
    EXPECT_EQ(fj["data_clusters"], 126);
    run_result i = tool("import " + quote(img) + " --json --audio " + quote(k_data + "/demo.aac") +
                        " --start 2027-01-03T16:03:00Z");
    ASSERT_EQ(i.code, 0) << i.err;
    auto ij = parsed(i, "import");
    ASSERT_EQ(ij["channels"].size(), 1u);
    EXPECT_EQ(ij["channels"][0]["units"], 217);
    EXPECT_TRUE(is_time(ij["channels"][0]["first"]));
    EXPECT_EQ(ij["channels"][0]["first"]["utc"], "2027-01-03T16:03:00.000Z");
    run_result e = tool("export --json " + quote(img) + " " + quote(out));
    ASSERT_EQ(e.code, 0) << e.err;
    auto ej = parsed(e, "export");
    EXPECT_EQ(ej["audio"]["samples"], 217);
    EXPECT_TRUE(ej["video"].is_null());
    EXPECT_TRUE(is_time(ej["first"]) && is_time(ej["last"]));
    EXPECT_EQ(ej["intact"], true);
    jsonshape::expect_time(ej["first"], "export first");
    jsonshape::expect_time(ij["channels"][0]["last"], "import last");
    run_result d = tool("dump --json " + quote(img));
    ASSERT_EQ(d.code, 0) << d.err;
    auto dj = parsed(d, "dump");
    EXPECT_EQ(dj["image"], img);
    ASSERT_GE(dj["lines"].size(), 2u) << d.out;
    EXPECT_NE(dj["lines"].dump().find("smss"), std::string::npos) << d.out;
    struct row {
        std::string args;
        int code;
        const char *name;
    } rows[] = {
        {"--json info " + quote(dir_ + "/none.img"), 3, "cannot_open"},
        {"--json export " + quote(img) + " " + quote(out), 1, "failed"},
        {"--json import " + quote(img) + " --start 1x --audio x.aac", 2, "usage"},
        {"check --json " + quote(dir_ + "/zero.img"), 4, "damaged"},
        {"dump --json " + quote(dir_ + "/zero.img"), 4, "damaged"},
    };
    ASSERT_EQ(run("truncate -s 1M " + quote(dir_ + "/zero.img")).code, 0);
    for (const row &r : rows) {
        run_result x = tool(r.args);
        EXPECT_EQ(x.code, r.code) << r.args;
        auto j = parsed(x, r.args);
        EXPECT_EQ(j["error"]["code"], r.code) << r.args;
        EXPECT_EQ(j["error"]["name"], r.name) << r.args;
        EXPECT_FALSE(j["error"]["message"].get<std::string>().empty());
        EXPECT_NE(x.err.find("orvex-store"), std::string::npos) << "the line on standard error stays";
    }
}

} // namespace

namespace {

// An MP4 file's bytes with the creation and modification times of its
// movie, track and media headers zeroed: two exports of the same store
// made a second apart are then equal byte for byte.
std::string without_times(std::string f) {
    auto be32 = [&](size_t at) {
        return uint64_t(uint8_t(f[at])) << 24 | uint64_t(uint8_t(f[at + 1])) << 16 | uint64_t(uint8_t(f[at + 2])) << 8 |
               uint8_t(f[at + 3]);
    };
    size_t moov = 0, end = 0;
    for (size_t at = 0; at + 8 <= f.size();) {
        uint64_t size = be32(at);
        if (size == 1 && at + 16 <= f.size()) size = be32(at + 8) << 32 | be32(at + 12);
        if (size < 8 || at + size > f.size()) break;
        if (f.compare(at + 4, 4, "moov") == 0) {
            moov = at;
            end = at + size;
        }
        at += size;
    }
    for (const char *tag : {"mvhd", "tkhd", "mdhd"})
        for (size_t at = f.find(tag, moov); at != std::string::npos && at < end; at = f.find(tag, at + 4)) {
            const size_t words = f[at + 4] == 1 ? 16 : 8; // version 1: 64-bit times
            if (at + 8 + words <= end) f.replace(at + 8, words, words, '\0');
        }
    return f;
}

// Standard input ("-") and a FIFO are media inputs like a file: the same
// store comes out; a FIFO is still no image.
TEST_F(store_safety, import_reads_standard_input_and_fifos) {
    const std::string by_file = recorded("file.img", "8M", 1);
    const std::string img = dir_ + "/piped.img", fifo = dir_ + "/audio.fifo";
    ASSERT_EQ(tool("format " + quote(img) + " --size 8M").code, 0);
    run_result v = run("sh -c " + quote("cat " + quote(k_data + "/demo.h264") + " | " + quote(k_tool) + " import " +
                                        quote(img) + " --video - --start 1000"));
    ASSERT_EQ(v.code, 0) << v.err;
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    run_result a = run("sh -c " + quote("cat " + quote(k_data + "/demo.aac") + " > " + quote(fifo) + " & " +
                                        quote(k_tool) + " import " + quote(img) + " --audio " + quote(fifo) +
                                        " --start 1000; wait"));
    ASSERT_EQ(a.code, 0) << a.err;
    auto channels = [](const std::string &info) { return info.substr(info.find("channels")); };
    run_result want = tool("info " + quote(by_file)), got = tool("info " + quote(img));
    ASSERT_EQ(got.code, 0) << got.err;
    EXPECT_EQ(channels(got.out), channels(want.out));
    EXPECT_EQ(tool("check " + quote(img)).code, 0);
    run_result both = tool("import " + quote(img) + " --video - --audio -");
    EXPECT_EQ(both.code, orvex_tool::exit_usage);
    EXPECT_NE(both.err.find("cannot both be standard input"), std::string::npos) << both.err;
    // The same store gives the same file, byte for byte.
    ASSERT_EQ(tool("export " + quote(by_file) + " " + quote(dir_ + "/file.mp4")).code, 0);
    ASSERT_EQ(tool("export " + quote(img) + " " + quote(dir_ + "/piped.mp4")).code, 0);
    EXPECT_TRUE(without_times(tooltest::slurp(dir_ + "/file.mp4")) == without_times(tooltest::slurp(dir_ + "/piped.mp4")));
}

// The peak resident memory of a process, from /proc while it runs; its
// last reading before the process ends.
struct rss_watch {
    pid_t pid;
    uint64_t peak_kb = 0;
    void read() {
        std::ifstream f("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(f, line);)
            if (line.rfind("VmHWM:", 0) == 0) peak_kb = std::max<uint64_t>(peak_kb, std::stoull(line.substr(6)));
    }
};

// An import streams: 64 MB of video through a pipe (and audio from a
// FIFO) is cut part by part, the process stays far below the input's size,
// and the store holds what a file import makes of the same bytes, across
// every seam between two parts; the export of both is the same file.
TEST_F(store_safety, a_large_import_streams_in_bounded_memory) {
    const std::string video = dir_ + "/long.h264", fifo = dir_ + "/audio.fifo";
    {
        std::ofstream v(video, std::ios::binary);
        const std::string demo = tooltest::slurp(k_data + "/demo.h264");
        for (int i = 0; i < 350; ++i) v << demo;
    }
    [[maybe_unused]] const uint64_t input = fs::file_size(video);
    const std::string by_file = dir_ + "/file.img", piped = dir_ + "/piped.img";
    for (const std::string &img : {by_file, piped}) ASSERT_EQ(tool("format " + quote(img) + " --size 160M").code, 0);
    run_result f = tool("import " + quote(by_file) + " --video " + quote(video) + " --audio " +
                        quote(k_data + "/demo.aac") + " --start 1000");
    ASSERT_EQ(f.code, 0) << f.err;

    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    signal(SIGPIPE, SIG_IGN); // a reader that died is a failed write, not the end of the test
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    const pid_t child = fork();
    if (child == 0) {
        dup2(in[0], 0);
        close(in[0]);
        close(in[1]);
        if (!freopen("/dev/null", "w", stdout)) _exit(126);
        execl(k_tool.c_str(), "orvex-store", "import", piped.c_str(), "--video", "-", "--audio", fifo.c_str(),
              "--start", "1000", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(in[0]);
    rss_watch watch{child};
    std::thread feed([&] {
        std::ofstream(fifo, std::ios::binary) << tooltest::slurp(k_data + "/demo.aac");
        std::ifstream v(video, std::ios::binary);
        std::vector<char> buf(1 << 16);
        while (v.read(buf.data(), std::streamsize(buf.size())) || v.gcount() > 0) {
            const char *p = buf.data();
            ssize_t n = 0;
            for (ssize_t left = v.gcount(); left > 0 && n >= 0; left -= n, p += n) n = write(in[1], p, size_t(left));
            if (n < 0) break;
        }
        close(in[1]); // the end of the stream
    });
    int status = 0;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);;) {
        watch.read();
        if (waitpid(child, &status, WNOHANG) == child) break;
        if (std::chrono::steady_clock::now() > end) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    feed.join();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GT(watch.peak_kb, 0u);
#if !defined(__SANITIZE_ADDRESS__)
    // (A sanitized build's shadow memory and quarantine say nothing of it.)
    EXPECT_LT(watch.peak_kb * 1024, input / 2) << "peak " << watch.peak_kb << " KiB for " << input << " bytes";
#endif

    auto channels = [](const std::string &info) { return info.substr(info.find("channels")); };
    EXPECT_EQ(channels(tool("info " + quote(piped)).out), channels(tool("info " + quote(by_file)).out));
    EXPECT_EQ(tool("segments " + quote(piped) + " 2").out, tool("segments " + quote(by_file) + " 2").out);
    for (const std::string &img : {by_file, piped})
        ASSERT_EQ(tool("export " + quote(img) + " --from +0 --to +2000s " + quote(img + ".mp4")).code, 0);
    EXPECT_TRUE(without_times(tooltest::slurp(by_file + ".mp4")) == without_times(tooltest::slurp(piped + ".mp4")));
}

} // namespace
