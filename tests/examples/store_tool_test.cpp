// orvex-store on real images: every command on a good one, on damaged
// ones (truncated, boot cluster overwritten, a cluster torn), its refusals,
// and exports compared with the input streams through ffmpeg.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>

#include "basekit.h"
#include "filedev.h"
#include "tool.h"

#include "es_split.h"
#include "frame_md5.h"
#include "store_rec.h"
#include "tool_run.h"

#ifndef ORVEX_STORE_TOOL
#error "ORVEX_STORE_TOOL must name the orvex-store binary"
#endif

namespace {

using namespace tooltest;

// Both values come in as macros, so the tests run the orvex-store binary and read the demo streams
// that the build names.
const std::string k_tool = ORVEX_STORE_TOOL;
const std::string k_data = ORVEX_DEMO_DATA;

// The static local runs the lambda on the first call only, so the directory is made once and later
// calls return the same path. The process id keeps two test processes running at the same time out
// of each other's images. TearDownTestSuite removes the directory while the path stays cached, so
// tests of other suites must not rely on it.
std::string dir() {
    static std::string d = [] {
        std::string p = ::testing::TempDir() + "store_tool_" + std::to_string(getpid());
        mkdir(p.c_str(), 0755);
        return p;
    }();
    return d;
}

// Runs the tool through the shell with args pasted in as written. Callers therefore quote each
// path themselves, and may leave option words bare.
run_result tool(const std::string &args) { return run(quote(k_tool) + " " + args); }

// A crash, a sanitizer report or a hang-up signal is never an answer.
void expect_sane(const run_result &r, const std::string &what) {
    // A shell reports a process killed by signal N as 128 + N, so a segmentation fault shows up as
    // 139. The tool's own exit codes have to stay below 128 for this test to tell the two apart.
    EXPECT_LT(r.code, 128) << what << "\n" << r.err;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << what << "\n" << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << what << "\n" << r.err;
    // Any non-zero exit must explain itself on standard error under the program's name; a silent
    // failure counts as a defect even when the code is the expected one.
    if (r.code != 0) {
        EXPECT_NE(r.err.find("orvex-store"), std::string::npos) << what << ": no message";
    }
}

// Reads a whole file as unsigned bytes, so that two images can be compared with EXPECT_EQ and
// offsets into them changed by hand.
std::vector<uint8_t> bytes_of(const std::string &path) {
    std::string s = slurp(path);
    return {s.begin(), s.end()};
}

// The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
// closed before the next command opens it. An existing file is replaced, not appended to.
void put_bytes(const std::string &path, const std::vector<uint8_t> &b) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char *>(b.data()),
                                                                  std::streamsize(b.size()));
}

// Must agree with the --cluster-size 64K given to format in SetUpTestSuite: the damage tests turn
// cluster ids into byte offsets with it, so cluster 3 starts at 196608.
constexpr uint64_t k_cluster = 64 * 1024;

// One image for the whole suite: 8 MiB, 64 KiB clusters, both demo
// streams from time 1000, so channels span several clusters.
class store_tool : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The tests share good_ and only read it;
    // anything that writes to an image works on copy_of() or on an image of its own. The counts
    // and times expected further down (125 pictures, 217 audio frames, 1000 to 6038 ms) all follow
    // from this one import, so a change here moves them.
    static void SetUpTestSuite() {
        good_ = dir() + "/good.img";
        std::remove(good_.c_str());
        run_result f = tool("format " + quote(good_) + " --size 8M --cluster-size 64K");
        ASSERT_EQ(f.code, 0) << f.err;
        // A segment per frame, the form of earlier builds (packs are imported below).
        run_result i = tool("import " + quote(good_) + " --video " + quote(k_data + "/demo.h264") + " --audio " +
                            quote(k_data + "/demo.aac") + " --start 1000 --pack 0");
        ASSERT_EQ(i.code, 0) << i.err;
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(dir()); }
    // Gives a test its own writable copy of the good image. An older file of that name is
    // overwritten, so a loop can call this with one name and start from fresh bytes in every
    // round.
    static std::string copy_of(const std::string &name) {
        std::string p = dir() + "/" + name;
        put_bytes(p, bytes_of(good_));
        return p;
    }
    static std::string good_;
};
std::string store_tool::good_;

// The first half checks that help is a success printed on standard output, the second half that a
// bad command line gives exit_usage with a message on standard error.
TEST_F(store_tool, help_and_usage_errors) {
    run_result h = tool("--help");
    EXPECT_EQ(h.code, 0);
    for (const char *c : {"format", "info", "clusters", "segments", "dump", "import", "export", "Exit status"})
        EXPECT_NE(h.out.find(c), std::string::npos) << c;
    for (const char *c : {"format", "info", "clusters", "segments", "dump", "import", "export"}) {
        run_result r = tool(std::string(c) + " --help");
        EXPECT_EQ(r.code, 0) << c;
        EXPECT_NE(r.out.find(std::string("usage: orvex-store ") + c), std::string::npos) << c;
    }
    // None of the images named here is created by the test, yet the expected code is exit_usage
    // and not exit_no_image: the arguments have to be checked before the image is opened. The says
    // text pins which rule refused the line, since the code is the same for all the rows.
    struct row {
        const char *args;
        const char *says;
    } rows[] = {
        {"", "usage"},
        {"frobnicate x.img", "unknown command"},
        {"info", "one IMAGE"},
        {"info a.img b.img", "one IMAGE"},
        {"info x.img --colour", "unknown option"},
        {"segments x.img", "IMAGE and CLUSTER"},
        {"export x.img", "IMAGE and OUT.mp4"},
        {"export x.img --from", "needs a value"},
        {"import x.img", "--video FILE"},
        {"format x.img --size 12Q", "whole number"},
    };
    for (const row &r : rows) {
        run_result o = tool(r.args);
        EXPECT_EQ(o.code, orvex_tool::exit_usage) << r.args;
        EXPECT_NE(o.err.find(r.says), std::string::npos) << r.args << ": " << o.err;
        expect_sane(o, r.args);
    }
}

// Checks three views of one image against each other: the totals of info, the sums over the rows
// of clusters, and the first segment of one cluster.
TEST_F(store_tool, info_clusters_and_segments_describe_the_recording) {
    run_result i = tool("info " + quote(good_));
    ASSERT_EQ(i.code, 0) << i.err;
    // 8 MiB in clusters of 64 KiB makes 8388608 / 65536 = 128, of which ids 0 and 1 are boot
    // clusters and 2 to 127 hold data.
    EXPECT_NE(i.out.find("128: 2 boot, 126 data"), std::string::npos) << i.out;
    EXPECT_NE(i.out.find("226100 bytes"), std::string::npos) << i.out;
    EXPECT_NE(i.out.find("125 segments"), std::string::npos) << i.out;
    EXPECT_NE(i.out.find("217 segments"), std::string::npos) << i.out;
    // The video's span: 125 pictures of 40 ms are 5000 ms, counted from the start at 1000. The
    // audio runs a little longer, 217 frames of 1024 samples at 44100 Hz, or 5038 ms, and so ends
    // at 6038.
    EXPECT_NE(i.out.find("1000 .. 6000 (5.000 s)"), std::string::npos) << i.out;

    run_result c = tool("clusters " + quote(good_));
    ASSERT_EQ(c.code, 0) << c.err;
    // Rows: id owner kind state permit flags segments bytes first last.
    std::istringstream rows(c.out);
    std::string line;
    // Drops the heading line, which is not a row.
    std::getline(rows, line);
    uint64_t segs[2] = {0, 0}, bytes = 0, clusters = 0;
    std::vector<uint32_t> ids;
    while (std::getline(rows, line)) {
        std::istringstream f(line);
        uint32_t id, permit, seg, len;
        uint64_t first, last;
        std::string owner, kind, state, flags;
        // A row has to fill all ten columns. Text that does not, such as a closing line with the
        // totals, fails in one of the conversions and is left out of the sums.
        if (!(f >> id >> owner >> kind >> state >> permit >> flags >> seg >> len >> first >> last)) continue;
        ++clusters;
        ids.push_back(id);
        EXPECT_EQ(state, "b");
        EXPECT_EQ(permit, 0u) << "every cluster is sealed";
        EXPECT_EQ(kind, owner == "video" ? "h264" : "aac");
        // Index 0 collects the video, index 1 whatever has another owner; the image has only the
        // two channels, so that is the audio.
        segs[owner == "video" ? 0 : 1] += seg;
        bytes += len;
        EXPECT_LE(first, last);
    }
    EXPECT_EQ(segs[0], 125u);
    EXPECT_EQ(segs[1], 217u);
    EXPECT_EQ(bytes, 226100u);
    // 226100 payload bytes do not fit in three clusters of 65536 (196608), so at least four must
    // be in use, whatever room the records take.
    EXPECT_GE(clusters, 4u);
    // The count the tool prints must be the number of rows it listed.
    EXPECT_NE(c.out.find(std::to_string(clusters) + " in use"), std::string::npos);

    // The first listed cluster holds the start of the video, so its segment 0 is the key picture
    // from 1000 to 1040.
    run_result s = tool("segments " + quote(good_) + " " + std::to_string(ids.front()));
    ASSERT_EQ(s.code, 0) << s.err;
    // The spaces are part of the expected text: a change of column width in the listing has to be
    // made here too.
    EXPECT_NE(s.out.find("       0            1000            1040        40"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("0x20 key"), std::string::npos);

    // Ids 0 and 1 are boot clusters and 128 is one past the last id, 127, so asking for them is a
    // usage error. 100 is a proper data cluster that holds nothing, which depends on the image and
    // therefore gives exit_failed.
    struct bad {
        std::string cid;
        int code;
        const char *says;
    } bads[] = {{"0", orvex_tool::exit_usage, "data cluster"},
                {"1", orvex_tool::exit_usage, "data cluster"},
                {"128", orvex_tool::exit_usage, "data cluster"},
                {"x", orvex_tool::exit_usage, "whole number"},
                {"100", orvex_tool::exit_failed, "is free"}};
    for (const bad &b : bads) {
        run_result r = tool("segments " + quote(good_) + " " + b.cid);
        EXPECT_EQ(r.code, b.code) << b.cid;
        EXPECT_NE(r.err.find(b.says), std::string::npos) << b.cid << ": " << r.err;
    }
}


// Compares an export with its source frame by frame: frame_md5 yields one entry per frame, and the
// expected list is a slice of the input's own list. Frames lost, repeated, reordered or altered
// all break the equality.
TEST_F(store_tool, export_of_a_range_equals_that_range_of_the_inputs) {
    const auto video_in = frame_md5(k_data + "/demo.h264", true);
    const auto audio_in = frame_md5(k_data + "/demo.aac", false, true);
    // The slices below are counted in frames, so the input sizes are pinned first; with other demo
    // streams the frame numbers in the table would mean nothing.
    ASSERT_EQ(video_in.size(), 125u);
    ASSERT_EQ(audio_in.size(), 217u);
    // First AAC frame starting at or after t (recording starts at 1000).
    auto audio_at = [](uint64_t t) {
        // Frame j starts at 1000 + j * 1024000 / 44100, rounded down. For t = 2000, frame 43
        // starts at 1998 and is too early, frame 44 starts at 2021, so the result is 44. For t =
        // 7000 the result is past the 217 frames there are, so slice has to accept an end beyond
        // the list.
        size_t j = 0;
        while (1000 + j * 1024 * 1000 / 44100 < t) ++j;
        return j;
    };
    // Picture n starts at 1000 + 40 * n, and the key pictures that matter here are 0, 25 and 100.
    // "+0.96s" is 1960, picture 24, which falls back to key picture 0; "5s" has no plus and is the
    // absolute time 5000, so the range ends before picture (5000 - 1000) / 40 = 100. The audio
    // starts from the widened video start, not from the --from that was typed.
    struct row {
        std::string range;
        size_t v0, v1; // video frames [v0, v1)
        uint64_t a_from, a_to;
    } rows[] = {
        {"--from +1s --to +3s", 25, 75, 2000, 4000},
        {"--from 2600 --to 3000", 25, 50, 2000, 3000}, // widened back to the key frame at 2000
        {"--from +0.96s --to 5s", 0, 100, 1000, 5000},
        {"", 0, 125, 1000, 7000},
        {"--from +4s", 100, 125, 5000, 7000},
    };
    for (const row &r : rows) {
        const std::string out = dir() + "/range.mp4";
        // Export refuses a file that already exists unless --force is given, so the previous row's
        // output has to go first.
        std::remove(out.c_str());
        run_result e = tool("export " + quote(good_) + " " + r.range + " " + quote(out));
        ASSERT_EQ(e.code, 0) << r.range << "\n" << e.err;
        EXPECT_NE(e.out.find("read back intact"), std::string::npos) << e.out;
        EXPECT_EQ(frame_md5(out, true), slice(video_in, r.v0, r.v1)) << r.range;
        EXPECT_EQ(frame_md5(out, false), slice(audio_in, audio_at(r.a_from), audio_at(r.a_to))) << r.range;
        // Decodes the whole file and throws the result away. With -v error a sound file prints
        // nothing, so any output at all is a failure; -nostdin keeps ffmpeg from reading the
        // test's input.
        run_result check = run("ffmpeg -nostdin -v error -i " + quote(out) + " -f null -");
        EXPECT_EQ(check.out + check.err, "") << r.range;
    }
    // One track only, by naming the other away.
    const std::string out = dir() + "/video_only.mp4";
    // A single dash as the channel name leaves that track out.
    run_result e = tool("export " + quote(good_) + " --audio-channel - " + quote(out));
    ASSERT_EQ(e.code, 0) << e.err;
    // ffprobe prints one codec name per stream, so the exact comparison also shows that there is
    // no second track.
    run_result p = run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + quote(out));
    EXPECT_EQ(p.out, "h264\n");
}

TEST_F(store_tool, export_refusals_leave_no_file) {
    const std::string out = dir() + "/refused.mp4";
    // The code tells the two kinds of refusal apart: exit_usage for a command line that is wrong
    // by itself, exit_failed for a request that is well formed but that this image cannot meet.
    struct row {
        std::string args;
        int code;
        const char *says;
    } rows[] = {
        {"--from 3000 --to 2000", orvex_tool::exit_usage, "before --to"},
        {"--from 90000 --to 99000", orvex_tool::exit_failed, "no segments"},
        {"--video-channel cam9", orvex_tool::exit_failed, "no channel named"},
        {"--from 1x", orvex_tool::exit_usage, "milliseconds"},
    };
    const auto before = bytes_of(good_);
    // The output path exists here, yet the answer must be exit_usage with its own message and not
    // the general refusal of an existing file. The bytes are compared because a mistake at this
    // point would destroy the recording being exported.
    run_result self = tool("export " + quote(good_) + " " + quote(good_));
    EXPECT_EQ(self.code, orvex_tool::exit_usage);
    EXPECT_NE(self.err.find("is the image itself"), std::string::npos) << self.err;
    EXPECT_EQ(bytes_of(good_), before);
    for (const row &r : rows) {
        // Removed before every row, so that a file found afterwards was made by this row's
        // command.
        std::remove(out.c_str());
        run_result e = tool("export " + quote(good_) + " " + r.args + " " + quote(out));
        EXPECT_EQ(e.code, r.code) << r.args;
        EXPECT_NE(e.err.find(r.says), std::string::npos) << r.args << ": " << e.err;
        struct stat st {};
        EXPECT_NE(stat(out.c_str(), &st), 0) << r.args;
    }
}

// Two imports that must fail without touching the image, then one that appends to it. The order
// matters: the byte comparison in the middle holds only as long as nothing has been imported
// successfully.
TEST_F(store_tool, import_refusals) {
    const std::string img = copy_of("import.img");
    run_result again = tool("import " + quote(img) + " --video " + quote(k_data + "/demo.h264") + " --start 1000");
    EXPECT_EQ(again.code, orvex_tool::exit_failed);
    // 6000 is the end of the video channel, the one being imported; the audio's later end at 6038
    // plays no part.
    EXPECT_NE(again.err.find("already holds data up to 6000"), std::string::npos) << again.err;
    const std::string junk = dir() + "/junk.h264";
    // 5000 equal bytes contain no Annex B start code.
    put_bytes(junk, std::vector<uint8_t>(5000, 0x42));
    // 9000 lies after all the stored data, so the refusal can only be about the content and not
    // about overlapping times.
    run_result bad = tool("import " + quote(img) + " --video " + quote(junk) + " --start 9000");
    EXPECT_EQ(bad.code, orvex_tool::exit_failed);
    EXPECT_NE(bad.err.find("Annex B"), std::string::npos) << bad.err;
    EXPECT_EQ(bytes_of(img), bytes_of(good_)) << "refused imports write nothing";
    // After the recording: a second import appends, right after the newest
    // segment with "end".
    run_result more = tool("import " + quote(img) + " --audio " + quote(k_data + "/demo.aac") + " --start end");
    EXPECT_EQ(more.code, 0) << more.err;
    // The audio channel ends at 6038 and the demo audio lasts 5038 ms, so the new part covers 6038
    // to 11076.
    EXPECT_NE(more.out.find("6038 .. 11076"), std::string::npos) << more.out;
    // Packed this time, beside the earlier segments of a frame each: check
    // reads both forms.
    run_result check = tool("check " + quote(img));
    EXPECT_EQ(check.code, 0) << check.out << check.err;
    // 125 pictures and 217 audio frames from the first import plus 217 from the second make 559
    // frames.
    EXPECT_NE(check.out.find(" segments (559 frames), "), std::string::npos) << check.out;
    // Packing puts several frames in one segment, so the segment count must be lower than 559. If
    // the second import had written a segment per frame, the two numbers would be equal.
    EXPECT_EQ(check.out.find(" 559 segments "), std::string::npos) << check.out;
}

// Times a store cannot hold are refused before anything is written: a
// --start whose streams would end past 2^48 - 1 ms, times from 2^63 ms on,
// and a "+T" that an image's newest segment pushes out of range.
TEST_F(store_tool, times_out_of_range_are_refused) {
    const std::string img = copy_of("times.img");
    const auto before = bytes_of(img);
    const std::string video = " --video " + quote(k_data + "/demo.h264");
    const std::string last = std::to_string(SMSS_SEG_TIME_MAX);
    // The rows sit on either side of two limits. A start of SMSS_SEG_TIME_MAX - 4000 is valid by
    // itself, but the 5000 ms of video would end past the maximum; 281474976710656 is 2^48, one
    // above it. "+18446744073709551615" is 2^64 - 1: added to the earliest time, 1000, in 64 bits
    // it would wrap to 999 and look like an ordinary time, so it has to be refused while it is
    // being read.
    struct row {
        std::string args;
        int code;
        const char *says;
    } rows[] = {
        {"import " + quote(img) + video + " --start " + last, orvex_tool::exit_usage, "past the last time a store holds"},
        {"import " + quote(img) + video + " --start " + std::to_string(SMSS_SEG_TIME_MAX - 4000),
         orvex_tool::exit_usage, "would end at"},
        {"import " + quote(img) + video + " --start 281474976710656", orvex_tool::exit_usage, "past the last time"},
        {"import " + quote(img) + video + " --start 9223372036854775808", orvex_tool::exit_usage, "too large"},
        {"import " + quote(img) + video + " --start +18446744073709551615", orvex_tool::exit_usage, "too large"},
        {"import " + quote(img) + video + " --start +" + last, orvex_tool::exit_usage, "past the last time"},
        {"export " + quote(img) + " --from +18446744073709551615 " + quote(dir() + "/t.mp4"), orvex_tool::exit_usage,
         "too large"},
        {"export " + quote(img) + " --to 18446744073709551615 " + quote(dir() + "/t.mp4"), orvex_tool::exit_usage,
         "too large"},
        {"export " + quote(img) + " --from 9223372036854775.808s " + quote(dir() + "/t.mp4"), orvex_tool::exit_usage,
         "too large"},
    };
    for (const row &r : rows) {
        run_result o = tool(r.args);
        EXPECT_EQ(o.code, r.code) << r.args << "\n" << o.err;
        EXPECT_NE(o.err.find(r.says), std::string::npos) << r.args << ": " << o.err;
        expect_sane(o, r.args);
    }
    EXPECT_EQ(bytes_of(img), before) << "refused imports write nothing";

    // An image whose newest segment ends 0.5 s before the last time a store
    // holds: "+1s" is fine as words, the image's data puts it out of range.
    const std::string late = dir() + "/late.img";
    std::remove(late.c_str());
    ASSERT_EQ(tool("format " + quote(late) + " --size 1M --cluster-size 64K").code, 0);
    {
        // Writes one segment through the library itself, which puts the data at a chosen time near
        // the limit without an import's own checks in the way.
        smss_dev_ctrl c{};
        ASSERT_EQ(filedev_open(&c, late.c_str(), 0, 0), 0);
        smss_dev *dev = smss_create(&c);
        smss_cluster_owner o{};
        // Copies only the letters; the value-initialised struct supplies the zero bytes after
        // them.
        std::memcpy(o.id, "video", 5);
        std::memcpy(o.tail, "kind=h264", 9);
        smss_cluster_hdl *w = smss_cluster_alloc(dev, &o, 'w');
        ASSERT_NE(w, nullptr);
        std::vector<uint8_t> data(100, 0x11);
        smss_seg_desc d{};
        d.data_len = 100;
        // A 40 ms segment that ends 500 ms before the limit. "end+1s" then asks for a start 500 ms
        // beyond it.
        d.start_time = SMSS_SEG_TIME_MAX - 540;
        d.end_time = SMSS_SEG_TIME_MAX - 500;
        d.flag = SMSS_SEG_FLAG_START | SMSS_SEG_FLAG_END;
        d.data_type = 1;
        ASSERT_EQ(smss_segment_write(dev, w, &d, data.data()), 0);
        // Taken down in the reverse order of opening: the cluster, then the device, then the file.
        // All of it has to be done before the tool opens the same image.
        smss_cluster_close(dev, w);
        smss_destroy(dev);
        filedev_close(&c);
    }
    const auto late_before = bytes_of(late);
    run_result pushed = tool("import " + quote(late) + video + " --start end+1s");
    // The words of the command are in order and the image's data is what makes the time
    // impossible, so the code is exit_damaged and not exit_usage as in the table above.
    EXPECT_EQ(pushed.code, orvex_tool::exit_damaged) << pushed.err;
    EXPECT_NE(pushed.err.find("newest segment ends at " + std::to_string(SMSS_SEG_TIME_MAX - 500)), std::string::npos)
        << pushed.err;
    expect_sane(pushed, "import end+1s");
    EXPECT_EQ(bytes_of(late), late_before);
}

// A FIFO (or anything but a file or block device) as IMAGE is refused at
// once: opening it for reading would wait for a writer forever.
TEST_F(store_tool, a_fifo_is_no_image) {
    const std::string fifo = dir() + "/fifo.img";
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // All seven commands that take an image are tried, the ones that only look and the ones that
    // write, because each has to meet the check before it opens the path.
    for (const std::string &cmd : {"info " + quote(fifo), "clusters " + quote(fifo), "segments " + quote(fifo) + " 2",
                                   "dump " + quote(fifo), "export " + quote(fifo) + " " + quote(dir() + "/f.mp4"),
                                   "import " + quote(fifo) + " --audio " + quote(k_data + "/demo.aac"),
                                   "format " + quote(fifo) + " --size 1M"}) {
        // timeout ends a blocked command after 60 seconds and exits with 124, so a tool waiting in
        // open() fails the test instead of stopping the whole run.
        run_result o = run("timeout 60 " + quote(k_tool) + " " + cmd);
        EXPECT_NE(o.code, 124) << cmd << " hung";
        EXPECT_EQ(o.code, orvex_tool::exit_no_image) << cmd << "\n" << o.err;
        EXPECT_NE(o.err.find("not an image file or block device"), std::string::npos) << cmd << ": " << o.err;
    }
    // The file device alone: it refuses the FIFO instead of waiting in open().
    smss_dev_ctrl c{};
    // Called directly in the test process, so the refusal is seen to come from the file device and
    // not from a check in the tool's command line.
    EXPECT_EQ(filedev_open(&c, fifo.c_str(), 0, FILEDEV_READONLY), -ENODEV);
    std::remove(fifo.c_str());
}

TEST_F(store_tool, a_full_store_keeps_what_fit) {
    const std::string img = dir() + "/tiny.img";
    std::remove(img.c_str());
    // 256K in clusters of 64K gives four clusters, two of them for data. Those hold less than
    // 131072 payload bytes, while the demo video is longer than 150000, so the import is bound to
    // run out of room.
    ASSERT_EQ(tool("format " + quote(img) + " --size 256K --cluster-size 64K").code, 0);
    run_result r = tool("import " + quote(img) + " --video " + quote(k_data + "/demo.h264") + " --start 0");
    EXPECT_EQ(r.code, orvex_tool::exit_failed);
    // The library's error name must reach the user together with the news that the segments
    // already written stay.
    EXPECT_NE(r.err.find("smss_err_stor_full"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("those are kept"), std::string::npos) << r.err;
    run_result c = tool("clusters " + quote(img));
    EXPECT_EQ(c.code, 0) << c.err;
    EXPECT_NE(c.out.find("2 in use, 0 free"), std::string::npos) << c.out;
    const std::string out = dir() + "/tiny.mp4";
    // What was kept must be a usable recording: a store filled to the end still exports without an
    // error.
    run_result e = tool("export " + quote(img) + " " + quote(out));
    EXPECT_EQ(e.code, 0) << e.err;
}

// First the refused layouts, then the size the tool picks by itself, then what --force allows. The
// image does not exist until the 4G format succeeds, which is why the first row has to ask for
// --size.
TEST_F(store_tool, format_rules) {
    const std::string img = dir() + "/fmt.img";
    std::remove(img.c_str());
    // 1M in clusters of 512K is only two clusters, below the minimum of three. 1000 is no multiple
    // of 512. 64M in clusters of 16K would be 4096 clusters, more than clusters of that size can
    // index.
    struct row {
        std::string args;
        int code;
        const char *says;
    } rows[] = {
        {"", orvex_tool::exit_usage, "give --size"},
        {"--size 1M --cluster-size 512K", orvex_tool::exit_usage, "at least 3"},
        {"--size 1M --cluster-size 1000 --sector-size 512", orvex_tool::exit_usage, "multiple of the sector"},
        {"--size 64M --cluster-size 16K", orvex_tool::exit_usage, "cannot index"},
    };
    for (const row &r : rows) {
        run_result f = tool("format " + quote(img) + " " + r.args);
        EXPECT_EQ(f.code, r.code) << r.args;
        EXPECT_NE(f.err.find(r.says), std::string::npos) << r.args << ": " << f.err;
    }
    run_result ok = tool("format " + quote(img) + " --size 4G");
    ASSERT_EQ(ok.code, 0) << ok.err;
    // With no --cluster-size the tool has to choose one that works for the size: 2097152 is 2M,
    // which divides 4G into 2048 clusters.
    EXPECT_NE(ok.out.find("clusters of 2097152 bytes"), std::string::npos) << "1M clusters cannot index 4G: " << ok.out;
    // No --size this time, since the file exists. The refusal must point to --force, as a store is
    // already there.
    run_result again = tool("format " + quote(img));
    EXPECT_EQ(again.code, orvex_tool::exit_failed);
    EXPECT_NE(again.err.find("--force"), std::string::npos);
    // With --force the size is taken from the existing file, and the cluster size may differ from
    // the old one.
    EXPECT_EQ(tool("format " + quote(img) + " --force --cluster-size 4M").code, 0);
    // Removed at once because the image is 4 GiB long.
    std::remove(img.c_str());
    EXPECT_EQ(tool("format " + quote(dir()) + " --size 1M").code, orvex_tool::exit_no_image);
}

// Look-only commands never write, even where opening repairs: an image
// copied while a writer was still open has a cluster to seal.
TEST_F(store_tool, looking_leaves_the_image_as_it_was) {
    const std::string live = dir() + "/live.img", crashed = dir() + "/crashed.img";
    std::remove(live.c_str());
    ASSERT_EQ(tool("format " + quote(live) + " --size 1M --cluster-size 64K").code, 0);
    // The store is written through the library, because the test needs the moment when a cluster
    // is still open for writing, and the tool closes its clusters before it exits.
    smss_dev_ctrl c{};
    ASSERT_EQ(filedev_open(&c, live.c_str(), 0, 0), 0);
    smss_dev *dev = smss_create(&c);
    smss_cluster_owner o{};
    std::memcpy(o.id, "video", 5);
    std::memcpy(o.tail, "kind=h264", 9);
    smss_cluster_hdl *w = smss_cluster_alloc(dev, &o, 'w');
    ASSERT_NE(w, nullptr);
    std::vector<uint8_t> data(1000, 0x11);
    // Five segments of 40 ms each, end to end from 0 to 200 ms, give the commands below something
    // to list and export.
    for (uint32_t i = 0; i < 5; ++i) {
        smss_seg_desc d{};
        d.data_len = 1000;
        d.start_time = i * 40;
        d.end_time = d.start_time + 40;
        d.flag = SMSS_SEG_FLAG_START | SMSS_SEG_FLAG_END;
        ASSERT_EQ(smss_segment_write(dev, w, &d, data.data()), 0);
    }
    // The copy must be taken before smss_cluster_close. After the close the cluster would be
    // sealed in the copy too, and opening it would find nothing to repair.
    put_bytes(crashed, bytes_of(live)); // the power goes here
    smss_cluster_close(dev, w);
    smss_destroy(dev);
    filedev_close(&c);

    const auto before = bytes_of(crashed);
    // The exit code is left open for these commands; what is fixed is that they behave and that
    // not one byte of the image changes. Comparing inside the loop names the command that wrote.
    for (const char *cmd : {"info", "clusters", "segments", "dump", "export"}) {
        std::string args = std::string(cmd) + " " + quote(crashed);
        // This command needs a cluster id as well; 2 is the first data cluster and the one the
        // writer above was given.
        if (std::string(cmd) == "segments") args += " 2";
        if (std::string(cmd) == "export") args += " " + quote(dir() + "/crashed.mp4");
        run_result r = tool(args);
        expect_sane(r, args);
        EXPECT_EQ(bytes_of(crashed), before) << cmd << " changed the image";
    }
    // With the write bits gone, a look-only command must get by with opening the image for
    // reading.
    chmod(crashed.c_str(), 0444);
    EXPECT_EQ(tool("info " + quote(crashed)).code, 0) << "a read-only image is enough";
}

// Damaged images: each command answers or refuses clearly, never crashes.
TEST_F(store_tool, damaged_images_give_clear_errors) {
    const auto good = bytes_of(good_);
    // A fixed seed, so the torn bytes are the same in each run and a failure can be repeated.
    std::mt19937 rng(7);
    struct damage {
        const char *name;
        std::vector<uint8_t> bytes;
        // -1 leaves the code open, for damage that info may or may not notice from the records it
        // reads.
        int info_code; // what info must return
    };
    std::vector<damage> ds;
    ds.push_back({"truncated_half", {good.begin(), good.begin() + long(good.size() / 2)}, orvex_tool::exit_damaged});
    ds.push_back({"truncated_tiny", {good.begin(), good.begin() + 100}, orvex_tool::exit_damaged});
    ds.push_back({"empty", {}, orvex_tool::exit_damaged});
    auto boot = good;
    // Only cluster 0 is overwritten. Cluster 1 keeps its bytes, and info must still say that there
    // is no valid store.
    std::fill(boot.begin(), boot.begin() + long(k_cluster), 0xFF);
    ds.push_back({"boot_cluster_erased", boot, orvex_tool::exit_damaged});
    auto boot_head = good;
    // One bit in the head is enough: the store has to be refused, not opened with a field that is
    // slightly wrong.
    boot_head[5] ^= 0x01;
    ds.push_back({"boot_head_bit_flip", boot_head, orvex_tool::exit_damaged});
    // Cluster 3: records of the cluster, its segment area and its index.
    auto torn_records = good;
    // The first 1024 bytes of cluster 3, from 196608 up to 197632.
    for (size_t i = 3 * k_cluster; i < 3 * k_cluster + 1024; ++i) torn_records[i] = uint8_t(rng());
    ds.push_back({"cluster_records_torn", torn_records, -1});
    auto torn_data = good;
    // Starts after those 1024 bytes and stays clear of the end of the cluster, so only segment
    // data is hit.
    for (size_t i = 3 * k_cluster + 1024; i < 3 * k_cluster + 40000; ++i) torn_data[i] = uint8_t(rng());
    ds.push_back({"cluster_segments_torn", torn_data, -1});
    auto torn_index = good;
    // The last 2000 bytes of cluster 3, where the index lies.
    for (size_t i = 4 * k_cluster - 2000; i < 4 * k_cluster; ++i) torn_index[i] = uint8_t(rng());
    ds.push_back({"cluster_index_torn", torn_index, -1});
    auto torn_entry = good;
    // 2 * 512 + 512 = 1536 is the entry after that of cluster 2, which starts at 1024, so the
    // summary wiped is that of cluster 3. 184 is the length of a summary, as in the forged one
    // below.
    for (size_t i = 2 * 512 + 512; i < 2 * 512 + 512 + 184; ++i) torn_entry[i] = 0;
    ds.push_back({"cluster_summary_zeroed", torn_entry, -1});

    for (const damage &d : ds) {
        const std::string img = dir() + "/" + d.name + ".img";
        put_bytes(img, d.bytes);
        const std::string out = dir() + "/" + d.name + ".mp4";
        // Import is the only command here that may write to the image, so it stands last; the
        // others must see the damage as it was made.
        const std::vector<std::string> cmds = {
            "info " + quote(img),          "info --force " + quote(img),     "clusters " + quote(img),
            "segments " + quote(img) + " 3", "segments " + quote(img) + " 2", "dump " + quote(img),
            "export " + quote(img) + " " + quote(out), "export --force " + quote(img) + " " + quote(out),
            "import " + quote(img) + " --audio " + quote(k_data + "/demo.aac") + " --start 99000"};
        for (const std::string &c : cmds) {
            // Removed before each command, so that finding the file later says something about
            // this command alone.
            std::remove(out.c_str());
            run_result r = tool(c);
            expect_sane(r, std::string(d.name) + ": " + c);
            struct stat st {};
            const bool made = stat(out.c_str(), &st) == 0;
            // rfind with position 0 tests for a prefix, so this catches both forms of export. A
            // success without a file would be a false success.
            if (c.rfind("export", 0) == 0 && r.code == 0) {
                EXPECT_TRUE(made) << d.name << ": " << c;
            }
            // An export that ends with an error may still leave a file holding what could be read.
            // If there is one it must be playable, whatever the exit code was.
            if (made) {
                run_result check = run("ffmpeg -nostdin -v error -i " + quote(out) + " -f null -");
                EXPECT_EQ(check.code, 0) << d.name << ": " << c << " made an unreadable file";
            }
        }
        // Runs after the import in the list above, on the same image.
        run_result i = tool("info " + quote(img));
        if (d.info_code >= 0) {
            EXPECT_EQ(i.code, d.info_code) << d.name << "\n" << i.out << i.err;
        }
        if (std::string(d.name).rfind("truncated_half", 0) == 0) {
            EXPECT_NE(i.err.find("truncated"), std::string::npos) << i.err;
        }
        // The checks are chosen by name: "boot" covers both boot_cluster_erased and
        // boot_head_bit_flip. Renaming a case changes what is checked for it.
        if (std::string(d.name).rfind("boot", 0) == 0 || std::string(d.name) == "empty") {
            EXPECT_NE(i.err.find("no valid store"), std::string::npos) << d.name << ": " << i.err;
        }
    }
    // What is left of a store whose boot cluster is gone is data: a new
    // store goes over it only with --force.
    const std::string reformat = dir() + "/boot_cluster_erased.img";
    // Uses the image the loop left behind, which works because none of the commands could open it
    // as a store and change it.
    run_result kept = tool("format " + quote(reformat));
    EXPECT_EQ(kept.code, orvex_tool::exit_failed);
    EXPECT_NE(kept.err.find("not a store: add --force"), std::string::npos) << kept.err;
    EXPECT_EQ(tool("format --force " + quote(reformat)).code, 0);
    EXPECT_EQ(tool("info " + quote(reformat)).code, 0);
    run_result missing = tool("info " + quote(dir() + "/nope.img"));
    // A missing image and a damaged one have different codes, so a script can tell a wrong path
    // from a lost recording.
    EXPECT_EQ(missing.code, orvex_tool::exit_no_image);
    EXPECT_NE(missing.err.find("No such file"), std::string::npos);
}

// A cluster summary with a valid check sum but counts no cluster can hold:
// the tool reports it instead of walking billions of segment ids.
TEST_F(store_tool, forged_cluster_summary_is_refused_quickly) {
    auto img = bytes_of(good_);
    // Summaries lie 512 bytes apart, indexed by cluster id, so that of cluster 2 starts at byte
    // 1024.
    const size_t S = 512, entry = 2 * S; // summary of cluster 2 in boot cluster 0
    // Sets the four-byte segment count to 0xFFFFFFFF, 4294967295, far more than 65536 bytes can
    // hold. A tool that trusted it would loop over that many ids.
    for (int i = 0; i < 4; ++i) img[entry + 48 + i] = 0xFF; // seg_cnt
    for (int i = 8; i < 12; ++i) img[entry + i] = 0;
    // The sum covers the 184 bytes of the summary without its own field: bytes 0 to 7, then the
    // 172 from byte 12 on, with the first result passed in as the start value of the second call.
    uint32_t crc = mcrc_32(mcrc_32(0, img.data() + entry, 8), img.data() + entry + 12, 172);
    // Stored with the highest byte first: the shifts are 24, 16, 8 and 0, so 0x12345678 becomes 12
    // 34 56 78.
    for (int i = 0; i < 4; ++i) img[entry + 8 + i] = uint8_t(crc >> (24 - 8 * i));
    const std::string path = dir() + "/forged.img", out = dir() + "/forged.mp4";
    put_bytes(path, img);
    struct row {
        std::string args;
        int code;
    } rows[] = {{"info " + quote(path), orvex_tool::exit_damaged},
                {"clusters " + quote(path), orvex_tool::exit_damaged},
                {"segments " + quote(path) + " 2", orvex_tool::exit_damaged},
                {"export " + quote(path) + " " + quote(out), orvex_tool::exit_damaged}};
    for (const row &r : rows) {
        // The limit is part of the test: walking the forged count would take far longer than
        // reading the image does.
        run_result o = run("timeout 60 " + quote(k_tool) + " " + r.args);
        EXPECT_NE(o.code, 124) << r.args << " hung";
        EXPECT_EQ(o.code, r.code) << r.args << "\n" << o.err;
        expect_sane(o, r.args);
        EXPECT_NE(o.err.find("implausible"), std::string::npos) << r.args << ": " << o.err;
    }
    // The export carries what the forged cluster does not hold: all the
    // audio and the pictures after that cluster.
    EXPECT_EQ(frame_md5(out, false).size(), 217u);
    // Some pictures are lost with cluster 2 and the rest must survive. The exact number depends on
    // how many that cluster held, so only the bounds are checked.
    const size_t pictures = frame_md5(out, true).size();
    EXPECT_GT(pictures, 0u);
    EXPECT_LT(pictures, 125u);
}

// One video cluster's bytes copied over the next one (every check sum stays
// valid): the copy is reported broken instead of served, and the export
// holds no replay of older pictures in its place.
TEST_F(store_tool, a_cluster_copied_over_another_is_broken) {
    run_result c = tool("clusters " + quote(good_));
    ASSERT_EQ(c.code, 0) << c.err;
    std::vector<std::pair<uint32_t, uint32_t>> video; // id, segments
    std::istringstream rows(c.out);
    std::string line;
    while (std::getline(rows, line)) {
        std::istringstream f(line);
        uint32_t id, permit, seg;
        std::string owner, kind, state, flags;
        // Stops at the seventh column, the segment count, since nothing after it is needed. The
        // heading fails on the first number and is skipped.
        if (f >> id >> owner >> kind >> state >> permit >> flags >> seg && owner == "video") video.push_back({id, seg});
    }
    ASSERT_GE(video.size(), 3u);
    // The third video cluster is overwritten with the second, so a tool that took the copy at face
    // value would play the second cluster's pictures twice and lose the third's.
    const uint32_t from = video[1].first, over = video[2].first;
    auto img = bytes_of(good_);
    std::copy(img.begin() + long(from * k_cluster), img.begin() + long((from + 1) * k_cluster),
              img.begin() + long(over * k_cluster));
    const std::string path = dir() + "/copied.img", out = dir() + "/copied.mp4";
    put_bytes(path, img);

    run_result i = tool("info " + quote(path));
    EXPECT_EQ(i.code, orvex_tool::exit_damaged) << i.out << i.err;
    EXPECT_NE(i.err.find("1 broken clusters"), std::string::npos) << i.err;
    EXPECT_NE(i.out.find("1 broken)"), std::string::npos) << i.out;
    // The message must name the cluster that was overwritten, not the one the bytes came from.
    EXPECT_NE(i.err.find("cluster " + std::to_string(over) + " is broken: its records disagree"), std::string::npos)
        << i.err;
    run_result cl = tool("clusters " + quote(path));
    EXPECT_EQ(cl.code, orvex_tool::exit_damaged) << cl.err;
    EXPECT_NE(cl.err.find("cluster " + std::to_string(over) + " is broken"), std::string::npos) << cl.err;
    run_result v = tool("info --verbose " + quote(path));
    EXPECT_NE(v.err.find("cluster[" + std::to_string(over) + "] records disagree with its summary"), std::string::npos)
        << v.err;
    run_result s = tool("segments " + quote(path) + " " + std::to_string(over));
    EXPECT_EQ(s.code, orvex_tool::exit_damaged) << s.err;
    EXPECT_NE(s.err.find("smss_err_cluster_seg_mismatch"), std::string::npos) << s.err;

    run_result e = tool("export " + quote(path) + " " + quote(out));
    EXPECT_EQ(e.code, orvex_tool::exit_damaged) << e.err;
    EXPECT_NE(e.err.find("1 broken clusters were left out"), std::string::npos) << e.err;
    // Only the overwritten cluster's pictures are missing. Its segment count can be subtracted as
    // a picture count because the image was imported with --pack 0, one frame to a segment.
    const uint32_t pictures = 125 - video[2].second;
    EXPECT_NE(e.out.find(std::to_string(pictures) + " video samples"), std::string::npos) << e.out;
    // Presentation times of the pictures only grow: nothing is played twice.
    run_result p = run("ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 " + quote(out));
    ASSERT_EQ(p.code, 0) << p.err;
    std::istringstream pts(p.out);
    std::vector<int64_t> t;
    for (int64_t x; pts >> x;) t.push_back(x);
    // Sorted on a copy, because packets come in decoding order, which need not be the order of
    // presentation. Once sorted, equal times stand side by side and adjacent_find sees them.
    std::vector<int64_t> sorted = t;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a picture time appears twice";
    EXPECT_EQ(t.size(), pictures);
    EXPECT_EQ(frame_md5(out, false).size(), 217u) << "all the audio";
}

// Calls the tool's parsing and formatting functions directly, without an image or a process.
TEST(store_tool_words, times_sizes_and_the_bar) {
    using namespace orvex_tool;
    // A bare number is milliseconds, a trailing s makes it seconds, and a plus marks it as
    // relative. "0.0005s" is half a millisecond and rounds up to 1.
    struct trow {
        const char *text;
        bool rel;
        uint64_t ms;
    } times[] = {{"1500", false, 1500}, {"1.5s", false, 1500}, {"+2s", true, 2000},
                 {"+250", true, 250},   {"0.0005s", false, 1},  {"12s", false, 12000}};
    for (const trow &t : times) {
        time_arg a = parse_time("T", t.text);
        EXPECT_EQ(a.relative, t.rel) << t.text;
        EXPECT_EQ(a.ms, t.ms) << t.text;
    }
    // Text of the wrong form and numbers that are too large both have to throw. The last of them,
    // 18446744073709551.615 s, is 2^64 - 1 ms, so the limit must hold after the seconds are scaled
    // as well.
    for (const char *bad : {"", "s", "+", "1.2.3s", "-5", "1e3s", "12ms", "99999999999999999999",
                            // 2^63 ms and beyond, in every form
                            "9223372036854775808", "+9223372036854775808", "+18446744073709551615",
                            "9223372036854775.808s", "+18446744073709551.615s"})
        EXPECT_THROW(parse_time("T", bad), tool_error) << bad;
    // 2^63 - 1 is the largest value the parser takes. The lower limit of what a store can hold is
    // applied later, by the commands.
    EXPECT_EQ(parse_time("T", "9223372036854775807").ms, 9223372036854775807ull);
    EXPECT_EQ(parse_time("T", "+9000000000000000s").ms, 9000000000000000000ull);
    EXPECT_EQ(parse_size("S", "64K"), 65536u);
    EXPECT_EQ(parse_size("S", "3G"), 3ull << 30);
    // 99999999999 times 2^40 is beyond 64 bits and must be refused, not wrapped to a small size.
    EXPECT_THROW(parse_size("S", "99999999999T"), tool_error);
    EXPECT_EQ(render_bar(0, 100, 10), "[..........]   0%");
    // 55 percent of ten cells is 5.5, and the bar rounds down to five.
    EXPECT_EQ(render_bar(55, 100, 10), "[#####.....]  55%");
    EXPECT_EQ(render_bar(7, 0, 4), "[####] 100%") << "no total counts as done";
    // Progress beyond the total is held at a full bar, so neither the cells nor the percentage run
    // over.
    EXPECT_EQ(render_bar(900, 100, 4), "[####] 100%");
    EXPECT_EQ(fmt_date(1700000000123ull), "2023-11-14T22:13:20.123Z");
    // A time this small is a count of milliseconds and not a date, so it has no UTC text;
    // recordings that start at 1000 are therefore listed without one.
    EXPECT_EQ(fmt_date(6000), "");
}

// On a terminal the long commands draw a bar on standard error; into a
// pipe they do not.
TEST_F(store_tool, progress_bar_only_on_a_terminal) {
    const std::string img = copy_of("bar.img");
    const std::string out = dir() + "/bar.mp4";
    // script(1) gives the tool a terminal as standard output.
    run_result tty = run("script -qec " + quote(quote(k_tool) + " export " + quote(img) + " " + quote(out)) +
                         " /dev/null");
    ASSERT_EQ(tty.code, 0) << tty.err;
    EXPECT_NE(tty.out.find("] 100% exporting"), std::string::npos) << tty.out;
    EXPECT_NE(tty.out.find('\r'), std::string::npos);
    // The first run has already made the file, so --force is needed from here on.
    run_result pipe = tool("export " + quote(img) + " " + quote(out) + " --force");
    ASSERT_EQ(pipe.code, 0) << pipe.err;
    EXPECT_EQ(pipe.out.find('\r'), std::string::npos) << pipe.out;
    EXPECT_EQ(pipe.err.find('\r'), std::string::npos) << pipe.err;
    EXPECT_EQ(pipe.out.find("exporting"), std::string::npos);
    // With standard error on a terminal and standard output in a file, the
    // bar stays off the file.
    const std::string txt = dir() + "/bar.txt";
    // The redirection is inside the quoted command, so only the tool's standard output goes to the
    // file and its standard error stays on the terminal that script provides.
    run_result split = run("script -qec " +
                           quote(quote(k_tool) + " export " + quote(img) + " " + quote(out) + " --force > " + quote(txt)) +
                           " /dev/null");
    ASSERT_EQ(split.code, 0) << split.err;
    EXPECT_NE(split.out.find("] 100% exporting"), std::string::npos) << split.out;
    std::string body = slurp(txt);
    EXPECT_EQ(body.find('\r'), std::string::npos) << body;
    // The result line must still arrive in the file; only the bar is kept out of it.
    EXPECT_NE(body.find("exported "), std::string::npos) << body;
}

// Dumps the store with a reader open on cluster 2, then without one, then filtered, so each
// expected text is also seen to be absent when it should be.
TEST_F(store_tool, dump_shows_the_store_and_the_readers_opened) {
    run_result d = tool("dump " + quote(good_) + " --type all --open 2");
    ASSERT_EQ(d.code, 0) << d.err;
    EXPECT_NE(d.out.find("smss.dump["), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("magic[smss]"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("cluster_size[65536], total_cluster_num[128]"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("magic:read"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("phy_id[2]"), std::string::npos) << d.out;
    // The two matches are the device and the one reader that --open made.
    EXPECT_NE(d.out.find("total-matched-counts[2]"), std::string::npos) << d.out;

    run_result none = tool("dump " + quote(good_) + " --type all");
    ASSERT_EQ(none.code, 0) << none.err;
    // Clusters show up only when a handle is open on them, and without --open there is none.
    EXPECT_NE(none.out.find("no cluster in dev"), std::string::npos) << none.out;
    EXPECT_EQ(none.out.find("magic:read"), std::string::npos) << none.out;

    run_result f = tool("dump " + quote(good_) + " --type all --open 2 --filter magic:read");
    ASSERT_EQ(f.code, 0) << f.err;
    EXPECT_NE(f.out.find("magic:read"), std::string::npos) << f.out;
    EXPECT_EQ(f.out.find("magic[smss]"), std::string::npos) << "the filter keeps only the reader: " << f.out;
    // The filter drops the device, so one of the two matches remains.
    EXPECT_NE(f.out.find("total-matched-counts[1]"), std::string::npos) << f.out;

    run_result h = tool("dump " + quote(good_) + " --help-dump");
    ASSERT_EQ(h.code, 0) << h.err;
    EXPECT_NE(h.out.find(" --type "), std::string::npos) << h.out;

    // Cluster 1 is a boot cluster. The range in the message, 2 to 127, follows from the image's
    // 128 clusters.
    run_result bad = tool("dump " + quote(good_) + " --open 1");
    EXPECT_EQ(bad.code, orvex_tool::exit_usage);
    EXPECT_NE(bad.err.find("--open takes data clusters, 2 to 127"), std::string::npos) << bad.err;
}

} // namespace

// The listing commands' JSON read by a real parser (python3's json module):
// flat "path=value" lines of the fields checked.
namespace {
// Pipes the tool's output into python3, which loads it as d and then runs py. The exit code is
// that of the last command in the pipe, so text that is not valid JSON, a missing key or a failed
// assert in py all show as a non-zero code. Each statement in py has to end with its own newline.
run_result json_fields(const std::string &tool_args, const std::string &py) {
    const std::string prog = "import json,sys\nd=json.load(sys.stdin)\n" + py;
    return run("(" + quote(k_tool) + " " + tool_args + " | python3 -c " + quote(prog) + ")");
}
} // namespace

TEST_F(store_tool, json_listings_parse_field_by_field) {
    // A recording with dates, so that the UTC texts show.
    const std::string img = dir() + "/dated.img";
    std::remove(img.c_str());
    ASSERT_EQ(tool("format " + quote(img) + " --size 8M --cluster-size 64K").code, 0);
    // A segment per frame: the listing below is of each picture's.
    ASSERT_EQ(tool("import " + quote(img) + " --video " + quote(k_data + "/demo.h264") + " --start 1766400000000 "
                   "--pack 0")
                  .code,
              0);
    // clusters.sum takes the data clusters away from free, in use and broken together, so 0 means
    // that each data cluster is counted exactly once.
    run_result info = json_fields(
        "--json info " + quote(img),
        "print('clusters.total=%d' % d['clusters']['total'])\n"
        "print('clusters.boot=%d' % d['clusters']['boot'])\n"
        "print('clusters.sum=%d' % (d['clusters']['free'] + d['clusters']['in_use'] + d['clusters']['broken']"
        " - d['clusters']['data']))\n"
        "c=d['channels'][0]\n"
        "print('channel=%s/%s' % (c['name'], c['kind']))\n"
        "print('first=%d %s' % (c['first']['ms'], c['first']['utc']))\n"
        "print('duration=%.3f' % c['duration_s'])\n"
        "print('image_bytes=%d' % d['image_bytes'])\n");
    ASSERT_EQ(info.code, 0) << info.err;
    for (const char *want : {"clusters.total=128", "clusters.boot=2", "clusters.sum=0", "channel=video/h264",
                             "first=1766400000000 2025-12-22T10:40:00.000Z", "image_bytes=8388608"})
        EXPECT_NE(info.out.find(want), std::string::npos) << want << "\n" << info.out;
    EXPECT_NE(info.out.find("duration=5.000"), std::string::npos) << info.out;

    // The asserts run for each cluster inside python, and the printed line carries the totals that
    // are checked here.
    run_result cl = json_fields("clusters " + quote(img) + " --json",
                                "for c in d['clusters']:\n"
                                "    assert c['first']['ms'] <= c['last']['ms'], c\n"
                                "    assert c['plausible'] is True and c['state'] == 'b', c\n"
                                "print('n=%d segs=%d' % (len(d['clusters']), sum(c['segments'] for c in d['clusters'])))\n"
                                "print('in_use=%d id0=%d owner=%s' % (d['in_use'], d['clusters'][0]['id'], "
                                "d['clusters'][0]['owner']))\n");
    ASSERT_EQ(cl.code, 0) << cl.err;
    // One segment per picture, because of --pack 0 in the import above.
    EXPECT_NE(cl.out.find("segs=125"), std::string::npos) << cl.out;
    EXPECT_NE(cl.out.find("id0=2 owner=video"), std::string::npos) << cl.out;

    // zip pairs each segment with the next one and demands that none starts before the previous
    // one has ended. The first one printed must be a key picture of 40 ms.
    run_result sg = json_fields("--json segments " + quote(img) + " 2",
                                "s=d['segments']\n"
                                "assert d['complete'] is True and d['segment_count'] == len(s)\n"
                                "assert all(a['end']['ms'] <= b['start']['ms'] for a, b in zip(s, s[1:]))\n"
                                "print('sid0=%d key=%s kind=%s start=%s dur=%.3f' % (s[0]['sid'], s[0]['key'], "
                                "s[0]['kind'], s[0]['start']['utc'], s[0]['duration_s']))\n");
    ASSERT_EQ(sg.code, 0) << sg.err;
    EXPECT_NE(sg.out.find("key=True kind=h264 start=2025-12-22T10:40:00.000Z dur=0.040"), std::string::npos)
        << sg.out;

    // The text forms show the same date beside the stored milliseconds.
    run_result text = tool("info " + quote(img));
    // The stored milliseconds stay in the text beside the date, so they can still be copied into
    // --from and --to.
    EXPECT_NE(text.out.find("1766400000000 .. "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("2025-12-22T10:40:00.000Z .. "), std::string::npos) << text.out;
}

TEST_F(store_tool, version_and_global_options_before_the_command) {
    run_result v = tool("--version");
    EXPECT_EQ(v.code, 0);
    // The whole output is compared, and the version is that of the library linked into the test,
    // so the tool and the test have to be built against the same one.
    EXPECT_EQ(v.out, std::string("orvex-store ") + smss_version() + "\n");
    run_result before = tool("--verbose --json info " + quote(good_));
    run_result after = tool("info " + quote(good_) + " --json --verbose");
    EXPECT_EQ(before.code, 0) << before.err;
    // Global options mean the same before and after the command. Only standard output is compared.
    EXPECT_EQ(before.out, after.out);
    // The output must begin with the JSON itself: what --verbose adds may not end up in front of
    // it.
    EXPECT_EQ(before.out.rfind("{", 0), 0u) << before.out;
    EXPECT_EQ(tool("--json").code, orvex_tool::exit_usage);
}

TEST_F(store_tool, export_keeps_existing_files_and_refuses_non_files) {
    const std::string out = dir() + "/kept.aac";
    // Four known bytes stand for a file the user already has; comparing them afterwards shows that
    // the refusal came before the file was opened for writing.
    put_bytes(out, {1, 2, 3, 4});
    run_result e = tool("export " + quote(good_) + " " + quote(out));
    EXPECT_EQ(e.code, orvex_tool::exit_failed);
    EXPECT_NE(e.err.find("already exists: add --force"), std::string::npos) << e.err;
    EXPECT_EQ(bytes_of(out), (std::vector<uint8_t>{1, 2, 3, 4}));
    run_result f = tool("export " + quote(good_) + " " + quote(out) + " --force");
    EXPECT_EQ(f.code, 0) << f.err;
    EXPECT_GT(bytes_of(out).size(), 4u);
    // --force allows replacing a file, not writing to something that is no file, so both rows stay
    // usage errors even with it.
    struct row {
        std::string out;
        const char *says;
    } rows[] = {{"-", "cannot be written to standard output"}, {dir(), "is a directory"}};
    for (const row &r : rows) {
        run_result x = tool("export " + quote(good_) + " " + quote(r.out) + " --force");
        EXPECT_EQ(x.code, orvex_tool::exit_usage) << r.out;
        EXPECT_NE(x.err.find(r.says), std::string::npos) << x.err;
    }
    // A range the store does not hold is named beside the one it holds.
    run_result none = tool("export " + quote(good_) + " --from 900000 --to 990000 " + quote(dir() + "/none.mp4"));
    EXPECT_EQ(none.code, orvex_tool::exit_failed);
    // The message has to give the user the range that would have worked.
    EXPECT_NE(none.err.find("the store holds 1000 .. "), std::string::npos) << none.err;
    // Video from before --from is said.
    run_result mid = tool("export " + quote(good_) + " --from 1500 " + quote(dir() + "/mid.mp4"));
    EXPECT_EQ(mid.code, 0) << mid.err;
    // A picture can only be decoded from a key picture on. For --from 1500 that is the one at
    // 1000, 500 ms earlier, and the export has to say that it starts there.
    EXPECT_NE(mid.err.find("video starts at the key frame at 1000, 0.500 s before --from"), std::string::npos)
        << mid.err;
}

// One rule: a file named on the command line that cannot be opened is exit
// status 3, and the message carries the system's reason.
TEST_F(store_tool, unopenable_files_share_one_status_and_say_why) {
    // Neither the file nor its directory exists.
    const std::string missing = dir() + "/no/such.file";
    const std::string img = copy_of("inputs.img");
    // The image itself opens in the two import rows, so a missing stream must give the same code
    // as a missing image.
    struct row {
        std::string args;
    } rows[] = {
        {"info " + quote(missing)},
        {"import " + quote(img) + " --video " + quote(missing)},
        {"import " + quote(img) + " --audio " + quote(missing)},
    };
    for (const row &r : rows) {
        run_result x = tool(r.args);
        EXPECT_EQ(x.code, orvex_tool::exit_no_image) << r.args << ": " << x.err;
        EXPECT_NE(x.err.find("No such file or directory"), std::string::npos) << r.args << ": " << x.err;
    }
}

TEST_F(store_tool, an_mp4_as_video_gets_the_ffmpeg_command) {
    const std::string img = copy_of("mp4in.img");
    const std::string mp4 = dir() + "/in.mp4";
    // The MP4 for the test is made by the tool's own export.
    ASSERT_EQ(tool("export " + quote(good_) + " " + quote(mp4) + " --force").code, 0);
    run_result x = tool("import " + quote(img) + " --video " + quote(mp4));
    EXPECT_EQ(x.code, orvex_tool::exit_failed);
    EXPECT_NE(x.err.find("is an MP4 file, not an H.264 or H.265 Annex B stream"), std::string::npos) << x.err;
    // Naming the problem is not enough: the message has to carry a command that can be used, with
    // the path that was given.
    EXPECT_NE(x.err.find("ffmpeg -i " + mp4 + " -c:v copy -bsf:v h264_mp4toannexb"), std::string::npos) << x.err;
}

TEST_F(store_tool, a_failed_format_removes_the_image_it_created) {
    const std::string fresh = dir() + "/tiny.img";
    std::remove(fresh.c_str());
    // 64K in clusters of 64K is a single cluster, too few for a store, and the file is new, so
    // whatever format created has to be gone afterwards.
    run_result x = tool("format " + quote(fresh) + " --size 64K --cluster-size 64K");
    EXPECT_NE(x.code, 0);
    struct stat st {};
    EXPECT_NE(stat(fresh.c_str(), &st), 0) << "left " << fresh;
    // An image that was there before stays.
    const std::string kept = dir() + "/kept.img";
    // The same size again, but as a file that existed before the command. Here a failed format
    // must leave it in place, because it did not create it.
    put_bytes(kept, std::vector<uint8_t>(65536, 0));
    EXPECT_NE(tool("format " + quote(kept) + " --cluster-size 64K").code, 0);
    EXPECT_EQ(stat(kept.c_str(), &st), 0);
}

// Two recordings with a gap between them, exported as one range: every
// frame is in the file, in order, whatever the gap (past 2^32 ticks of the
// 90 kHz video clock from 47,721,859 ms). A gap up to a second is kept as
// it is; a longer one is closed up to a second, so the file lasts the two
// recordings and that second.
TEST_F(store_tool, export_across_a_gap_holds_every_frame) {
    const auto video_in = frame_md5(k_data + "/demo.h264", true);
    const auto audio_in = frame_md5(k_data + "/demo.aac", false, true);
    ASSERT_EQ(video_in.size(), 125u);
    // The second recording is the same demo again, so the expected list is the input's list
    // written twice.
    auto twice = [](const std::vector<std::string> &v) {
        std::vector<std::string> w = v;
        w.insert(w.end(), v.begin(), v.end());
        return w;
    };
    // Closed to a second, a gap gives 5.038 + 1 + 5.038 = 11.076 s however long it was. 2^32 ticks
    // at 90 per millisecond are about 47721859 ms, and the second and third rows lie on either
    // side of that.
    struct row {
        const char *name;
        uint64_t gap;    // ms from the newest segment's end to the second recording
        double seconds;  // the file's duration
    } rows[] = {
        {"half a second, kept", 500, 10.589},
        {"just under 2^32 ticks", 47719000, 11.076},
        {"just past 2^32 ticks", 47722040, 11.076},
        {"a day", 86400000, 11.076},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // A fresh copy for each row; otherwise the next row's recording would be added behind the
        // last one's.
        const std::string img = copy_of("gap.img"), out = dir() + "/gap.mp4";
        std::remove(out.c_str());
        // good.img ends at 6038 ms.
        run_result i = tool("import " + quote(img) + " --video " + quote(k_data + "/demo.h264") + " --audio " +
                            quote(k_data + "/demo.aac") + " --start " + std::to_string(6038 + r.gap));
        ASSERT_EQ(i.code, 0) << i.err;
        run_result e = tool("export " + quote(img) + " " + quote(out));
        EXPECT_EQ(e.code, 0) << e.err;
        // The second recording starts at 6038 + gap and its audio, the longer of the two streams,
        // ends 5038 ms later.
        EXPECT_NE(e.out.find("250 video samples (video), 434 audio samples (audio), 1000 .. " +
                             std::to_string(6038 + r.gap + 5038)),
                  std::string::npos)
            << e.out;
        EXPECT_EQ(frame_md5(out, true), twice(video_in));
        EXPECT_EQ(frame_md5(out, false), twice(audio_in));
        run_result d = run("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 " + quote(out));
        // If ffprobe printed no number, strtod gives 0 and the comparison fails.
        EXPECT_NEAR(std::strtod(d.out.c_str(), nullptr), r.seconds, 0.02) << d.out << d.err;
    }
}

// The camera's clock steps back an hour in the middle of a recording: the
// channels' frames go on in the same writers with times an hour earlier,
// over several clusters. The export of the whole store holds every frame
// in the order recorded, the part after the step right after the part
// before it.
TEST_F(store_tool, export_across_a_clock_stepped_back_holds_every_frame) {
    const std::string img = dir() + "/step.img", out = dir() + "/step.mp4";
    std::remove(img.c_str());
    std::remove(out.c_str());
    ASSERT_EQ(tool("format " + quote(img) + " --size 8M --cluster-size 64K").code, 0);
    {
        smss_dev_ctrl c{};
        c.seg_cache_num = 16;
        c.seg_index_window_num = 64;
        c.cluster_info_cache_num = 64;
        ASSERT_EQ(filedev_open(&c, img.c_str(), 0, 0), 0);
        smss_dev *dev = smss_create(&c);
        ASSERT_NE(dev, nullptr);
        {
            // The writers live in an inner block so that they are gone before smss_destroy takes
            // away the device they write to.
            orvex_rec::channel_writer w[2] = {{dev, {"video", orvex_rec::data_h264}},
                                             {dev, {"audio", orvex_rec::data_aac}}};
            const uint64_t at = 10000000;
            // The first pass starts at 10000000, the second at 10000000 + 5000 - 3600000 =
            // 6405000, so the second half of the recording has the earlier times. An export sorted
            // by time alone would put it first.
            for (uint64_t base : {at, at + 5000 - 3600000}) { // stepped back 1 h, 5 s later
                orvex_rec::es_stream st[2];
                std::string err;
                ASSERT_TRUE(orvex_rec::read_file(k_data + "/demo.h264", st[0].bytes, err) &&
                            orvex_rec::read_file(k_data + "/demo.aac", st[1].bytes, err) &&
                            orvex_rec::split_h264(st[0], base, 40000, err) && orvex_rec::split_adts(st[1], base, err))
                    << err;
                // interleave returns references and not frames: ch picks the stream, index the
                // unit, and the unit is an offset into that stream's bytes. The streams must
                // therefore stay alive and unchanged until the loop ends. Both passes write
                // through the same two writers, with no close between them.
                for (const orvex_rec::unit_ref &o : orvex_rec::interleave(st)) {
                    const orvex_rec::es_unit &u = st[o.ch].units[o.index];
                    ASSERT_EQ(w[o.ch].write(st[o.ch].bytes.data() + u.offset, u.len, u.start, u.end, u.key, err), 0)
                        << err;
                }
            }
            // The video has to span more than two clusters, or the test would not cover a
            // recording continued across them.
            EXPECT_GT(w[0].clusters_used(), 2u);
            // Closed by hand, before the block ends, so that the result can be checked.
            EXPECT_EQ(w[0].close(), 0);
            EXPECT_EQ(w[1].close(), 0);
        }
        smss_destroy(dev);
        ASSERT_EQ(filedev_close(&c), 0);
    }
    run_result e = tool("export " + quote(img) + " " + quote(out));
    EXPECT_EQ(e.code, 0) << e.err;
    EXPECT_NE(e.out.find("250 video samples (video), 434 audio samples (audio)"), std::string::npos) << e.out;
    auto twice = [](const std::vector<std::string> &v) {
        std::vector<std::string> w = v;
        w.insert(w.end(), v.begin(), v.end());
        return w;
    };
    EXPECT_EQ(frame_md5(out, true), twice(frame_md5(k_data + "/demo.h264", true)));
    EXPECT_EQ(frame_md5(out, false), twice(frame_md5(k_data + "/demo.aac", false, true)));
    run_result d = run("ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 " + quote(out));
    // Two recordings of 5.038 s joined without a gap.
    EXPECT_NEAR(std::strtod(d.out.c_str(), nullptr), 10.076, 0.05) << d.out << d.err;
}

// A byte changed inside a stored payload is caught by the payload's CRC-32:
// the export names the segment by time and ends with status 4.
TEST_F(store_tool, payload_crc_catches_a_changed_byte) {
    const std::string img = copy_of("crc.img");
    auto image = bytes_of(img);
    const auto video = bytes_of(k_data + "/demo.h264");
    // The piece is taken at byte 30000, so the stream has to reach well beyond it.
    ASSERT_GT(video.size(), 40000u);
    // 32 bytes from the middle of the stream, found once in the image.
    const auto piece = std::vector<uint8_t>(video.begin() + 30000, video.begin() + 30032);
    auto at = std::search(image.begin(), image.end(), piece.begin(), piece.end());
    ASSERT_NE(at, image.end());
    // A second match would leave it open whether the changed byte is really the one that gets
    // exported.
    ASSERT_EQ(std::search(at + 1, image.end(), piece.begin(), piece.end()), image.end());
    // XOR with a value other than zero always changes the byte. It is in the middle of the piece,
    // so it lies inside the payload that was found and not in the records around it.
    at[16] ^= 0x5a;
    put_bytes(img, image);
    const std::string out = dir() + "/crc.mp4";
    std::remove(out.c_str());
    run_result e = tool("export " + quote(img) + " " + quote(out));
    EXPECT_EQ(e.code, orvex_tool::exit_damaged) << e.err;
    EXPECT_NE(e.err.find("is damaged: its payload fails its CRC-32"), std::string::npos) << e.err;
    EXPECT_NE(e.err.find("1 segments failed their payload CRC-32"), std::string::npos) << e.err;
    // The success line must not appear beside the damage report.
    EXPECT_EQ(e.out.find("read back intact"), std::string::npos) << e.out;
    // The untouched image exports clean, every segment checked.
    run_result good = tool("export " + quote(good_) + " " + quote(out) + " --force");
    EXPECT_EQ(good.code, 0) << good.err;
    EXPECT_NE(good.out.find("read back intact"), std::string::npos);
    EXPECT_EQ(good.err.find("without a payload CRC-32"), std::string::npos) << good.err;
}

// check reads what info does not: every payload against its CRC-32, every
// cluster the listing leaves out; damage comes out one line per item in
// time order, and no advice asks for a write over what is left.
TEST_F(store_tool, check_reads_every_payload_and_lists_damage_by_time) {
    const auto good = bytes_of(good_);
    const auto video = bytes_of(k_data + "/demo.h264");
    // A byte changed inside the payload that holds video byte at.
    auto flip = [&](std::vector<uint8_t> &img, size_t at) {
        const auto piece = std::vector<uint8_t>(video.begin() + long(at), video.begin() + long(at) + 32);
        auto p = std::search(img.begin(), img.end(), piece.begin(), piece.end());
        ASSERT_NE(p, img.end());
        p[16] ^= 0x5a;
    };
    // The later picture is damaged first and the earlier one second; the report still has to come
    // in time order.
    auto late_then_early = good;
    flip(late_then_early, 150000);
    flip(late_then_early, 30000);
    auto boot = good;
    std::fill(boot.begin(), boot.begin() + long(k_cluster), 0);
    struct row {
        const char *name;
        std::vector<uint8_t> bytes;
        int code;
        std::vector<std::string> lines; // in this order on standard output
    } rows[] = {
        {"sound", good, 0, {"342 segments (342 frames), 226100 payload bytes: sound"}},
        {"two payloads", late_then_early, orvex_tool::exit_damaged,
         {"video cluster ", ": its payload fails its CRC-32", "video cluster ", ": its payload fails its CRC-32",
          "2 damaged"}},
        {"boot cluster gone", boot, orvex_tool::exit_damaged, {}},
    };
    for (const row &r : rows) {
        const std::string img = dir() + "/check.img";
        put_bytes(img, r.bytes);
        run_result c = tool("check " + quote(img));
        EXPECT_EQ(c.code, r.code) << r.name << "\n" << c.out << c.err;
        // The search goes on behind the previous match, so the text that is listed twice must
        // really occur twice, and in the listed order.
        size_t at = 0;
        for (const std::string &l : r.lines) {
            at = c.out.find(l, at);
            ASSERT_NE(at, std::string::npos) << r.name << ": no '" << l << "' in order in\n" << c.out;
            at += l.size();
        }
        EXPECT_EQ(c.err.find("format"), std::string::npos) << r.name << ": advises a format: " << c.err;
        EXPECT_EQ(bytes_of(img), r.bytes) << r.name << ": check wrote to the image";
        if (std::string(r.name) == "two payloads") {
            // info reads records only and finds nothing; the times come in order.
            EXPECT_EQ(tool("info " + quote(img)).code, 0);
            std::istringstream lines(c.out);
            std::vector<uint64_t> ms;
            // A damage line begins with its time in milliseconds, which is the number stoull reads
            // before it stops.
            for (std::string l; std::getline(lines, l);)
                if (l.find("fails its CRC-32") != std::string::npos) ms.push_back(std::stoull(l));
            ASSERT_EQ(ms.size(), 2u) << c.out;
            EXPECT_LT(ms[0], ms[1]) << c.out;
            run_result j = tool("--json check " + quote(img));
            // With exceptions switched off, bad JSON comes back as a discarded value, which the
            // next line turns into a readable failure.
            auto doc = nlohmann::json::parse(j.out, nullptr, false);
            ASSERT_FALSE(doc.is_discarded()) << j.out;
            EXPECT_EQ(doc["problems"].size(), 2u);
            EXPECT_EQ(doc["problems"][0]["time"]["ms"], ms[0]);
            EXPECT_EQ(doc["problems"][0]["channel"], "video");
            EXPECT_EQ(doc["sound"], false);
        }
        if (std::string(r.name) == "boot cluster gone") {
            EXPECT_NE(c.err.find("keep a copy of the image"), std::string::npos) << c.err;
        }
    }
    // A cluster copied over another is named as broken.
    run_result cl = tool("clusters " + quote(good_));
    std::istringstream rows2(cl.out);
    std::vector<uint32_t> ids;
    for (std::string l; std::getline(rows2, l);) {
        std::istringstream f(l);
        uint32_t id;
        std::string owner;
        if (f >> id >> owner && owner == "video") ids.push_back(id);
    }
    ASSERT_GE(ids.size(), 3u);
    auto copied = good;
    // Both ranges are whole clusters with different ids, so source and target do not overlap
    // within the one vector.
    std::copy(copied.begin() + long(ids[1] * k_cluster), copied.begin() + long((ids[1] + 1) * k_cluster),
              copied.begin() + long(ids[2] * k_cluster));
    const std::string img = dir() + "/check_copied.img";
    put_bytes(img, copied);
    run_result c = tool("check " + quote(img));
    EXPECT_EQ(c.code, orvex_tool::exit_damaged);
    EXPECT_NE(c.out.find("cluster " + std::to_string(ids[2]) + ": broken: its records disagree"), std::string::npos)
        << c.out;
}

TEST(store_tool_words, dates_clock_times_and_end) {
    using namespace orvex_tool;
    // The dated rows are one instant in several spellings: 17:03:01 at +01:00 and 11:33:01 at
    // -0430 are both 16:03:01 UTC. In a date, ".2509" is cut to 250 ms. A clock time counts as
    // relative even without a plus, so "01:02.5" is 62500 ms. With "end" the milliseconds are what
    // is added to it, 0 for the bare word.
    struct trow {
        const char *text;
        bool rel, end;
        uint64_t ms;
    } times[] = {
        {"2027-01-03T16:03:01Z", false, false, 1798992181000ull},
        {"2027-01-03T16:03:01.25Z", false, false, 1798992181250ull},
        {"2027-01-03T17:03:01.250+01:00", false, false, 1798992181250ull},
        {"2027-01-03 11:33:01.2509-0430", false, false, 1798992181250ull},
        {"2027-01-03T16:03Z", false, false, 1798992180000ull},
        {"01:02.5", true, false, 62500},
        {"1:00:00", true, false, 3600000},
        {"+00:00:01.001", true, false, 1001},
        {"end", false, true, 0},
        {"end+40", false, true, 40},
        {"end+1.5s", false, true, 1500},
        {"end+00:02", false, true, 2000},
    };
    for (const trow &t : times) {
        time_arg a = parse_time("T", t.text);
        EXPECT_EQ(a.relative, t.rel) << t.text;
        EXPECT_EQ(a.end, t.end) << t.text;
        EXPECT_EQ(a.ms, t.ms) << t.text;
    }
    // A date without a zone is refused, not taken as local time. "1970-01-01T00:30:00+01:00" looks
    // valid but is half an hour before 1970 in UTC, which an unsigned count of milliseconds cannot
    // express.
    struct brow {
        const char *text, *says;
    } bad[] = {
        {"2027-01-03T16:03:01", "has no zone"},     {"2027-02-30T00:00:00Z", "not an ISO-8601"},
        {"2027-01-03T24:00:00Z", "not an ISO-8601"}, {"2027-01-03T16:03:01Zx", "not an ISO-8601"},
        {"1969-12-31T23:59:59Z", "not an ISO-8601"}, {"1970-01-01T00:30:00+01:00", "not an ISO-8601"},
        {"01:60", "[HH:]MM:SS"},                     {"1:2:3:4", "[HH:]MM:SS"},
        {"12:", "[HH:]MM:SS"},                       {"endless", "'end+T'"},
        {"end+", "whole number"},                    {"+2027-01-03T16:03:01Z", "is not a time"},
    };
    for (const brow &b : bad) {
        // try and catch in place of EXPECT_THROW, because the code and the message of the
        // exception are checked too. Reaching ADD_FAILURE means that the text was accepted.
        try {
            parse_time("T", b.text);
            ADD_FAILURE() << b.text << " was taken";
        } catch (const tool_error &e) {
            EXPECT_EQ(e.code, exit_usage) << b.text;
            EXPECT_NE(e.msg.find(b.says), std::string::npos) << b.text << ": " << e.msg;
        }
    }
}

// Every time form names the same instants in import and export: a date
// with its zone, "+T" and a clock time from the earliest segment.
TEST_F(store_tool, times_in_every_form_mean_the_same_in_import_and_export) {
    const std::string img = dir() + "/dated.img";
    std::remove(img.c_str());
    ASSERT_EQ(tool("format " + quote(img) + " --size 8M --cluster-size 64K").code, 0);
    const std::string video = " --video " + quote(k_data + "/demo.h264");
    // 16:03:00Z, then a second recording 1 s after the first one's start.
    run_result i0 = tool("import " + quote(img) + video + " --start 2027-01-03T16:03:00Z");
    ASSERT_EQ(i0.code, 0) << i0.err;
    EXPECT_NE(i0.out.find("1798992180000 .. 1798992185000"), std::string::npos) << i0.out;
    run_result i1 = tool("import " + quote(img) + " --audio " + quote(k_data + "/demo.aac") + " --start +1s");
    // The earliest segment is the video's at 1798992180000, so "+1s" is 1798992181000.
    ASSERT_EQ(i1.code, 0) << i1.err;
    EXPECT_NE(i1.out.find("1798992181000 .. "), std::string::npos) << "+1s from the earliest segment: " << i1.out;
    run_result i2 = tool("import " + quote(img) + video + " --start end");
    // The audio just imported runs beyond 1798992185000, yet that is the expected start: "end" is
    // the end of the channel being imported, here the video.
    EXPECT_NE(i2.out.find("1798992185000 .. "), std::string::npos) << "end: after the newest: " << i2.out;
    std::string first;
    for (const char *range : {"--from 2027-01-03T16:03:01Z --to 2027-01-03T17:03:03+01:00", "--from +1s --to +3s",
                              "--from 00:01 --to 00:03.000", "--from 1798992181000 --to 1798992183000"}) {
        const std::string out = dir() + "/dated.mp4";
        run_result e = tool("export " + quote(img) + " " + range + " --force " + quote(out));
        ASSERT_EQ(e.code, 0) << range << ": " << e.err;
        // Drops what stands before the first colon and keeps the counts and times, which must be
        // the same for each spelling of the range.
        const std::string said = e.out.substr(e.out.find(':'));
        if (first.empty()) first = said;
        EXPECT_EQ(said, first) << range;
    }
    // Two seconds at 40 ms a picture are 50. The range starts on a key picture, so nothing is
    // added in front.
    EXPECT_NE(first.find("50 video samples"), std::string::npos) << first;
    // The image was never created, so there is no earliest segment for "+1s" to count from and the
    // import has to fail.
    run_result none = tool("import " + quote(dir() + "/empty_for_plus.img") + video + " --start +1s");
    EXPECT_NE(none.code, 0);
}
