// orvex-recorder and the store it makes: the geometries it formats, those
// it refuses before a file exists, and the default that works.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>

#include "rec_proc.h"

using namespace rectest;
using namespace tooltest;
namespace fs = std::filesystem;

namespace {

// The recorder is run to its end here rather than spawned, since a refused geometry makes it exit
// by itself. The limits are on clusters as well as on sizes: 64M in 64K clusters makes 1024, more
// than can be indexed, and 16M in 8M clusters makes 2, one short of the least allowed.
TEST(recorder_store, a_geometry_the_store_refuses_is_told_before_any_file_is_made) {
    const std::string dir = k_out + "/refused";
    fs::remove_all(dir);
    fs::create_directories(dir);
    struct refusal {
        const char *args, *says;
    } const cases[] = {
        {"--size 64M --cluster 64K", "cannot index the 1024 clusters"},
        {"--size 1G --cluster 4K", "cannot index"},
        {"--size 16M --cluster 8M", "fewer than 3 clusters"},
        {"--size 513G", "--size takes a size from 1M to 512G"},
        {"--size 512K", "--size takes a size from 1M to 512G"},
        {"--size 64Q", "--size takes a size from 1M to 512G"},
        {"--cluster 96K", "--cluster takes a power of two from 4K to 16M"},
    };
    for (const refusal &x : cases) {
        const std::string image = dir + "/store.img";
        // The options are left unquoted so that the shell splits them into words; the paths are
        // quoted because they must stay whole.
        run_result r = run(quote(k_bin + "/orvex-recorder") + " --bus " + unique_key("g") + " --store " +
                           quote(image) + " " + x.args);
        EXPECT_EQ(r.code, 2) << x.args << ": " << r.err;
        EXPECT_NE(r.err.find(x.says), std::string::npos) << x.args << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << x.args << ": " << r.err;
        // The folder is emptied once, before the loop, so an image left by one case would also
        // fail the cases after it.
        EXPECT_FALSE(fs::exists(image)) << x.args;
    }
}

// Each size formats with the smallest cluster from 64K that indexes it
// (or the one given) and answers as a live store; the default records.
TEST(recorder_store, formats_the_default_and_every_size_its_help_gives) {
    // Empty args stand for the defaults, expected to be 16M in 128K clusters, that is 128 of them.
    // At 64M the 64K cluster is too small, as the test above shows, and the choice is 256K, which
    // gives 256 clusters. Both numbers are in bytes, as the tool reports them.
    struct size_case {
        const char *args;
        uint64_t total, cluster;
    } const cases[] = {
        {"", 16ull << 20, 128u << 10},
        {"--size 1M", 1u << 20, 64u << 10},
        {"--size 64M", 64ull << 20, 256u << 10},
        {"--size 64M --cluster 1M", 64ull << 20, 1u << 20},
        {"--size 2G", 2ull << 30, 1u << 20},
    };
    for (const size_case &x : cases) {
        const std::string dir = k_out + "/sizes", image = dir + "/store.img", key = unique_key("s");
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::vector<std::string> args = {"--bus", key, "--store", image};
        // spawn takes its arguments as a list, with no shell to split them, so "--size 64M" is cut
        // into two here. An empty string adds none.
        std::istringstream words(x.args);
        for (std::string w; words >> w;) args.push_back(w);
        pid_t rec = spawn("orvex-recorder", args, dir + "/recorder.log");
        ASSERT_TRUE(wait_ready(key, rec, 30000)) << x.args << ": " << slurp(dir + "/recorder.log");
        // Frames are recorded for the default geometry; the other sizes are formatted, served and
        // stopped.
        if (!*x.args) {
            run_result cap = run(quote(k_bin + "/orvex-capture") + " --bus " + key + " --speed 0 --wait 30");
            EXPECT_EQ(cap.code, 0) << cap.err;
            EXPECT_NE(cap.err.find("125 video and 217 audio acknowledged"), std::string::npos) << cap.err;
            // Capture has finished, so the status covers the whole demo. Frames are numbered from
            // 0: after 125 video frames the next is 125, and after 217 audio frames it is 217.
            run_result st = ctl(key, "--timeout 20000 status");
            EXPECT_NE(st.out.find("next frame 217"), std::string::npos) << st.out;
            EXPECT_NE(st.out.find("next frame 125"), std::string::npos) << st.out;
        }
        kill(rec, SIGTERM);
        EXPECT_EQ(wait_end(rec, 30000), 0) << x.args << ": " << slurp(dir + "/recorder.log");
        // The image is read after the recorder has exited, so these figures come from what it left
        // on disk, not from a running recorder.
        run_result info = run(quote(ORVEX_STORE_TOOL) + " --json info " + quote(image));
        ASSERT_EQ(info.code, 0) << x.args << ": " << info.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(info.out, m, std::regex("\"cluster_size\": (\\d+)"))) << info.out;
        EXPECT_EQ(std::stoull(m[1].str()), x.cluster) << x.args;
        ASSERT_TRUE(std::regex_search(info.out, m, std::regex("\"store_bytes\": (\\d+)"))) << info.out;
        EXPECT_EQ(std::stoull(m[1].str()), x.total) << x.args;
    }
}

// Only a blank image is formatted: one that holds anything else is
// refused in one line naming it (status 4, the store's), left as it was;
// a zero-filled one is formatted.
TEST(recorder_store, an_image_holding_anything_but_zeros_or_a_store_is_refused_and_left_alone) {
    const std::string dir = k_out + "/foreign", image = dir + "/store.img";
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The make field is a bash script that builds the image at $F, and says is the part of the
    // refusal that names what was found. The late byte sits at offset 1000000, still below
    // 1048576, the end of the first MiB.
    struct holding {
        const char *name, *make, *says;
    } const cases[] = {
        {"ext4", "truncate -s 8M \"$F\" && mkfs.ext4 -q -L cam \"$F\"", "holds a file system (ext4, label \"cam\")"},
        {"a torn store", "truncate -s 2M \"$F\" && printf 'toob' | dd of=\"$F\" conv=notrunc 2>/dev/null",
         "holds data in its first MiB (a non-zero byte at offset 0)"},
        {"a late byte", "truncate -s 8M \"$F\" && printf x | dd of=\"$F\" bs=1 seek=1000000 conv=notrunc 2>/dev/null",
         "a non-zero byte at offset 1000000"},
    };
    for (const holding &h : cases) {
        // truncate keeps the bytes a file already has, so without this the 2M image of the second
        // case would begin with the first 2M of the ext4 one.
        fs::remove(image);
        // F is set in the environment of the inner bash. The script is quoted so that this bash,
        // not the shell that starts it, expands $F.
        ASSERT_EQ(run("F=" + quote(image) + " bash -c " + quote(h.make)).code, 0) << h.name;
        const std::string before = slurp(image);
        run_result r = run(quote(k_bin + "/orvex-recorder") + " --bus " + unique_key("f") + " --store " + quote(image));
        EXPECT_EQ(r.code, 4) << h.name << ": " << r.err;
        EXPECT_NE(r.err.find(h.says), std::string::npos) << h.name << ": " << r.err;
        EXPECT_NE(r.err.find("the recorder formats only a blank image"), std::string::npos) << h.name << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << h.name << ": " << r.err;
        // Compared inside EXPECT_TRUE so that a failure prints the case's name rather than two
        // images of several megabytes.
        EXPECT_TRUE(slurp(image) == before) << h.name << ": the image changed";
    }
    fs::remove(image);
    // truncate makes a file that reads as zeros throughout. It is the counterpart of the cases
    // above: an existing file, but a blank one, so the recorder must format it and serve its bus.
    ASSERT_EQ(run("truncate -s 4M " + quote(image)).code, 0);
    const std::string key = unique_key("z");
    pid_t rec = spawn("orvex-recorder", {"--bus", key, "--store", image}, dir + "/recorder.log");
    ASSERT_TRUE(wait_ready(key, rec, 30000)) << slurp(dir + "/recorder.log");
    kill(rec, SIGTERM);
    EXPECT_EQ(wait_end(rec, 30000), 0) << slurp(dir + "/recorder.log");
    EXPECT_EQ(run(quote(ORVEX_STORE_TOOL) + " info " + quote(image)).code, 0);
    // A store is opened as it is: a 2M one is not grown to the default --size.
    const std::string small = dir + "/small.img";
    // The order matters: the first pass makes the 2M store, the second opens the same file with no
    // --size. If the default of 16M were applied to it, the file would no longer be 2097152 bytes
    // long.
    for (const char *size : {"2M", ""}) {
        const std::string k = unique_key("y");
        std::vector<std::string> args = {"--bus", k, "--store", small};
        if (*size) args.insert(args.end(), {"--size", size});
        pid_t r2 = spawn("orvex-recorder", args, dir + "/recorder2.log");
        ASSERT_TRUE(wait_ready(k, r2, 30000)) << slurp(dir + "/recorder2.log");
        kill(r2, SIGTERM);
        // The first recorder must be gone before the next pass opens the same store, which it
        // would otherwise still hold.
        EXPECT_EQ(wait_end(r2, 30000), 0) << slurp(dir + "/recorder2.log");
        EXPECT_EQ(fs::file_size(small), 2u << 20) << (*size ? "made" : "opened again");
    }
}

} // namespace
