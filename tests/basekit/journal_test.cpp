// The save journal: lines whole and in order from many threads, the bus's
// settings, the size cap with one rotation, and a writer stuck on its file
// that never holds up the callers.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "basekit.h"
#include "log_capture.h"

namespace fs = std::filesystem;

namespace {

// A fresh directory, removed with everything in it.
struct temp_dir {
    fs::path path;
    temp_dir() {
        // A writable array and not a pointer to a literal, because mkdtemp puts the name it chose
        // over the XXXXXX in place.
        char t[] = "/tmp/orvmlogfXXXXXX";
        path = mkdtemp(t);
    }
    ~temp_dir() { fs::remove_all(path); }
};

// Binary mode keeps each "\r\n" as written. A missing or an empty file both give an empty string.
std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Splits at "\r\n" and leaves the ending out: for "ab\r\nc\r\n" the first end is 2, the next
// search starts at 4, and the result is "ab" and "c". Text that ends in "\r\n" gives no empty last
// line.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            out.push_back(text.substr(at)); // a torn tail shows as a bad line
            break;
        }
        out.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return out;
}

// "t<thread> n<index> <padding>" lines: every one whole, each thread's in order.
void expect_lines_from_threads(const std::vector<std::string> &lines, int threads, int per) {
    // The index each thread's next line must carry. A lost, doubled or swapped line breaks the
    // match at once, while lines of different threads may mix freely. At the end the entry is also
    // that thread's line count.
    std::vector<int> next(static_cast<size_t>(threads), 0);
    for (const std::string &l : lines) {
        int t = -1, n = -1;
        ASSERT_EQ(sscanf(l.c_str(), "t%d n%d", &t, &n), 2) << l;
        ASSERT_TRUE(t >= 0 && t < threads) << l;
        ASSERT_EQ(n, next[static_cast<size_t>(t)]) << l;
        ++next[static_cast<size_t>(t)];
    }
    for (int t = 0; t < threads; ++t) EXPECT_EQ(next[static_cast<size_t>(t)], per) << t;
}

// Returns only when every thread has been joined, so the caller may destroy the log right after. A
// failed ASSERT inside the lambda ends that thread's loop only; the others go on and are still
// joined.
void write_from_threads(mlogf_file *log, int threads, int per) {
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([=] {
            for (int i = 0; i < per; ++i)
                ASSERT_GT(mlogf(log, "t%d n%d %s\r\n", t, i, "some text of a saved message"), 0);
        });
    for (auto &th : ts) th.join();
}

} // namespace

TEST(BasekitJournal, TheBusSettingsAppendFromManyThreadsRelativeToTheWorkingDirectory) {
    temp_dir tmp;
    const fs::path deep = tmp.path / "a/b/c/d/e";
    fs::create_directories(deep);
    const fs::path was = fs::current_path();
    fs::current_path(deep);
    // Five levels up from a/b/c/d/e is tmp.path, so the relative path names tmp.path/log_mq only
    // while the working directory is deep.
    mlogf_file *log = mlogf_create(21, "../../../../../log_mq", 6, "log_mq", 0, 0, 0, 0, 0);
    // Goes back before the first ASSERT, so that a failure cannot leave the process inside a
    // directory that temp_dir removes. The lines written later must still reach the file found
    // from deep.
    fs::current_path(was);
    ASSERT_NE(log, nullptr);
    write_from_threads(log, 4, 500);
    // Closed before the file is read, so the count does not depend on lines the journal may still
    // hold.
    mlogf_destroy(log);
    const fs::path file = tmp.path / "log_mq";
    expect_lines_from_threads(lines_of(slurp(file)), 4, 500);

    // Opened again with the same settings: what was there stays.
    const auto before = fs::file_size(file);
    log = mlogf_create(21, file.c_str(), 6, "log_mq", 0, 0, 0, 0, 0);
    ASSERT_NE(log, nullptr);
    // The result is the length of the formatted line: 13 characters and "\r\n" make 15, the same
    // 15 by which the file has to grow below.
    EXPECT_EQ(mlogf(log, "t0 n500 again\r\n"), 15);
    mlogf_destroy(log);
    EXPECT_EQ(fs::file_size(file), before + 15);
}

TEST(BasekitJournal, WithoutTheWriterALineIsInTheFileWhenMlogfReturns) {
    temp_dir tmp;
    const fs::path file = tmp.path / "j";
    { std::ofstream(file) << "old\r\n"; }
    mlogf_file *log = mlogf_create(0, file.c_str(), 0, "j", 0, 0, 0, 0, 0);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(slurp(file), ""); // emptied without MLOGF_APPEND
    EXPECT_EQ(mlogf(log, "%s %d\r\n", "line", 1), 8);
    // Read while the log is still open: with flags 0 nothing may be waiting for mlogf_destroy.
    EXPECT_EQ(slurp(file), "line 1\r\n");
    const std::string big(5000, 'x'); // longer than any stack buffer
    EXPECT_EQ(mlogf(log, "%s", big.c_str()), 5000);
    EXPECT_EQ(fs::file_size(file), 5008u);
    mlogf_destroy(log);
}

TEST(BasekitJournal, AtTheCapTheFileRotatesOnceOrLinesAreDropped) {
    temp_dir tmp;
    const fs::path file = tmp.path / "r";
    constexpr int n = 30000; // 100-byte lines: about 3 MiB through a 1 MiB cap
    // A queue that holds all of it: this test is about the cap.
    mlogf_file *log = mlogf_create(MLOGF_ASYNC | MLOGF_ROTATE, file.c_str(), 1, "r", 8192, 0, 0, 0, 0);
    ASSERT_NE(log, nullptr);
    // Each line is 4 + 8 + 1 + 85 + 2 = 100 bytes, and an ASSERT on every call makes sure that
    // none was dropped at the queue, which would look like a gap in the file.
    for (int i = 0; i < n; ++i) ASSERT_EQ(mlogf(log, "t0 n%08d %085d\r\n", i, 0), 100);
    mlogf_destroy(log);
    const fs::path old = tmp.path / "r.1";
    ASSERT_TRUE(fs::exists(old));
    EXPECT_LE(fs::file_size(old), 1u << 20);
    // Lines are not split across the files, so the old one may stop less than one line short of
    // the cap: 10485 lines are 1048500 bytes, and the 76 left cannot take another.
    EXPECT_GT(fs::file_size(old), (1u << 20) - 100);
    EXPECT_LE(fs::file_size(file), 1u << 20);
    EXPECT_FALSE(fs::exists(tmp.path / "r.2"));
    // The two files hold the newest lines, consecutive, up to the last one.
    std::vector<std::string> lines = lines_of(slurp(old));
    // The rotated file holds the older lines, so the current file's lines go after it to give one
    // sequence.
    for (auto &l : lines_of(slurp(file))) lines.push_back(l);
    ASSERT_FALSE(lines.empty());
    int first = -1;
    ASSERT_EQ(sscanf(lines[0].c_str(), "t0 n%d", &first), 1);
    // Two files of at most 10485 lines cannot hold 30000, so the earliest ones must be gone.
    EXPECT_GT(first, 0);
    for (size_t i = 0; i < lines.size(); ++i) {
        int k = -1;
        ASSERT_EQ(sscanf(lines[i].c_str(), "t0 n%d", &k), 1) << lines[i];
        ASSERT_EQ(k, first + static_cast<int>(i));
    }
    // With the consecutive indexes checked above, this puts the last line kept at n - 1: what is
    // lost is lost at the old end only.
    EXPECT_EQ(first + static_cast<int>(lines.size()), n);

    // Without MLOGF_ROTATE the file stops at its cap.
    const fs::path capped = tmp.path / "c";
    log = mlogf_create(0, capped.c_str(), 1, "c", 0, 0, 0, 0, 0);
    ASSERT_NE(log, nullptr);
    int written = 0;
    while (mlogf(log, "t0 n%08d %085d\r\n", written, 0) == 100) ++written;
    // 1048576 / 100 gives 10485 whole lines; the next one would pass the cap and is refused with
    // -2.
    EXPECT_EQ(written, (1 << 20) / 100);
    EXPECT_EQ(mlogf(log, "t0 n%08d %085d\r\n", written, 0), -2);
    mlogf_destroy(log);
    // Exactly the accepted lines, so a refused line leaves no part of itself in the file.
    EXPECT_EQ(fs::file_size(capped), static_cast<uintmax_t>(written) * 100);
}

TEST(BasekitJournal, AWriterStuckOnItsFileNeverHoldsUpTheCallers) {
    // A FIFO nobody reads: the writer thread blocks once the pipe is full.
    temp_dir tmp;
    const fs::path fifo = tmp.path / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The read end is opened first and without blocking: with no reader, opening a FIFO for
    // writing would block in mlogf_create. Nothing is read from it until the callers are done.
    const int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(rd, 0);
    orvex_test::log_capture cap;
    mlogf_file *log = mlogf_create(MLOGF_ASYNC, fifo.c_str(), 0, "fifo", 16, 0, 0, 0, 0);
    ASSERT_NE(log, nullptr);
    // Lines of 98 to 102 bytes, about 2 MB in all, far more than the 16384-byte queue holds, so
    // with nobody reading some must be dropped.
    constexpr int n = 20000;
    std::vector<int> taken;
    // Runs on another thread so that a blocked mlogf shows as a timeout below. taken is filled
    // there without a lock and is read here only after get().
    auto callers = std::async(std::launch::async, [&] {
        int dropped = 0;
        for (int i = 0; i < n; ++i) {
            const int32_t r = mlogf(log, "t0 n%d %090d\r\n", i, 0);
            if (r > 0)
                taken.push_back(i);
            else if (r == -2)
                ++dropped;
        }
        return dropped;
    });
    ASSERT_EQ(callers.wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "mlogf waited on its file";
    const int dropped = callers.get();
    EXPECT_GT(dropped, 0);
    // A result other than a length or -2 is counted on neither side and would make this sum fall
    // short.
    EXPECT_EQ(static_cast<int>(taken.size()) + dropped, n);
    EXPECT_TRUE(cap.has({"] warn: mlogf(log[", "{fifo}]) queue full (16384 bytes), dropping lines. ",
                         "src/frameworks/lib/orvex/basekit/mlogf:"}));

    // Read everything while the journal is closed: what was taken arrives,
    // in order, with a note where lines went missing.
    auto closing = std::async(std::launch::async, [&] { mlogf_destroy(log); });
    std::string text;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        pollfd p{rd, POLLIN, 0};
        poll(&p, 1, 100);
        char buf[65536];
        const ssize_t k = read(rd, buf, sizeof buf);
        if (k > 0) {
            text.append(buf, static_cast<size_t>(k));
            // Reads on while there is data; the end and the deadline are looked at only when the
            // pipe gives nothing.
            continue;
        }
        // A read of 0 means the pipe is empty and no writer has it open, -1 usually that it is
        // only empty for now. The loop ends when the write end is closed and mlogf_destroy has
        // returned too.
        if (k == 0 && closing.wait_for(std::chrono::seconds(0)) == std::future_status::ready) break;
        ASSERT_LT(std::chrono::steady_clock::now(), until);
    }
    close(rd);
    std::vector<int> seen;
    int notes = 0;
    for (const std::string &l : lines_of(text)) {
        int k = -1;
        if (sscanf(l.c_str(), "t0 n%d", &k) == 1)
            seen.push_back(k);
        else if (l.find("] mlogf(fifo): ") != std::string::npos && l.find(" lines dropped, queue full") != std::string::npos)
            ++notes;
        else
            ADD_FAILURE() << l;
    }
    // Equal vectors mean that each line mlogf accepted arrived once and in order, and that no line
    // it refused got through.
    EXPECT_EQ(seen, taken);
    EXPECT_GE(notes, 1);
}

TEST(BasekitJournal, BadSettingsAndHandlesAreRefusedWithTheirLine) {
    temp_dir tmp;
    const std::string ok = (tmp.path / "j").string();
    orvex_test::log_capture cap;
    // One refused call each: flags, path and b go to mlogf_create, and line is a piece of the
    // message it must log.
    struct {
        uint32_t flags;
        const char *path;
        uint32_t b;
        const char *line;
    } cases[] = {
        {21, nullptr, 0, "err: mlogf_create(flags[21], path[], count[6], name[n]) invalid param. src/frameworks/lib/orvex/basekit/mlogf:"},
        {21, "", 0, "err: mlogf_create(flags[21], path[], count[6], name[n]) invalid param. "},
        {2, ok.c_str(), 0, "err: mlogf_create(flags[2], path[" },
        {21, ok.c_str(), 1, "invalid param. "},
        {21, "/nonexistent-orvex-dir/log_mq", 0, "err: mlogf_create(flags[21], path[/nonexistent-orvex-dir/log_mq], count[6], name[n]) failed when fopen() with syserr[No such file or directory]. "},
        {21, tmp.path.c_str(), 0, "failed when fopen() with syserr[Is a directory]. "},
    };
    for (auto &c : cases) {
        // Emptied for each case, so that the message of an earlier one cannot satisfy the check.
        cap.clear();
        EXPECT_EQ(mlogf_create(c.flags, c.path, 6, "n", 0, c.b, 0, 0, 0), nullptr) << c.line;
        EXPECT_TRUE(cap.has({"] err: ", c.line, "\r\n"})) << c.line;
    }
    cap.clear();
    EXPECT_EQ(mlogf(nullptr, "x"), -1);
    EXPECT_TRUE(cap.has({"] err: mlogf(log[(nil)], format[x]) invalid param. "}));
    mlogf_destroy(nullptr); // harmless
}
