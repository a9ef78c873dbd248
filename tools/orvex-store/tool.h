// orvex-store: shared pieces of the subcommands.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <csignal>
#include <sys/stat.h>

#include "cli.h"
#include "overlay_dev.h"
#include "segvault.h"

namespace orvex_tool {

// Exit codes beyond the shared ones (0 done, 1 failed, 2 usage).
constexpr int exit_no_image = 3; // a file named on the command line (image, input stream) cannot be opened
constexpr int exit_damaged = 4;  // no valid store, a truncated image or damaged records

// "4096", "64K", "16M", "2G" (binary units).
uint64_t parse_size(const std::string &what, const std::string &text);

// A time as the commands take it: an ISO-8601 date with its zone
// ("2027-01-03T16:03:01Z", "2027-01-03T17:03:01.250+01:00"), milliseconds
// as stored ("1766400000123") or seconds with an "s" ("12.5s"); relative
// to the store's earliest segment when it starts with "+" or is a clock
// time "[HH:]MM:SS[.mmm]" ("01:02.5"); after the newest segment of the
// channels concerned as "end" or "end+T". Times at or beyond 2^63 ms are
// refused.
struct time_arg {
    bool relative = false; // from the earliest segment
    bool end = false;      // from the newest segment
    uint64_t ms = 0;
};
time_arg parse_time(const std::string &what, const std::string &text);

std::string fmt_secs(uint64_t ms); // "5.000 s"

// A store code in words ("writing to the device failed"), with the
// device's own reason ("No space left on device") when file saw one.
std::string store_why(int32_t code, const smss_dev_ctrl *file = nullptr);

// What keeps format off a block device ("mounted on /mnt"), or "".
std::string target_in_use(const std::string &path, const struct stat &st);

// An image opened for a command. Looking never changes the image: the
// store's repairs on opening go to memory. Writing opens it read-write.
class image {
public:
    enum mode { look, write };
    image(const std::string &path, mode m, bool force, uint32_t seg_cache = 0);
    ~image();
    image(const image &) = delete;
    image &operator=(const image &) = delete;

    smss_dev *dev() const { return dev_; }
    const smss_stor_info &info() const { return info_; }
    uint64_t device_size() const { return size_; }
    const std::string &path() const { return path_; }
    // A store code in words with the device's reason.
    std::string why(int32_t code) const { return store_why(code, &file_); }
    // ": No space left on device" after a failed device write or read, or "".
    std::string device_reason() const;

private:
    void check_records();
    std::string path_;
    smss_dev_ctrl file_{};
    std::unique_ptr<orvex_rec::overlay_dev> overlay_;
    smss_dev_ctrl ctrl_{};
    smss_dev *dev_ = nullptr;
    smss_stor_info info_{};
    uint64_t size_ = 0;
};

// SIGINT, SIGTERM, SIGHUP and SIGQUIT held back while an output is made;
// check() ends the command there (the output's temporary removed first)
// when one came.
class interrupts {
public:
    interrupts();
    ~interrupts();
    interrupts(const interrupts &) = delete;
    interrupts &operator=(const interrupts &) = delete;
    void check() const;

private:
    sigset_t old_;
};

// A file made beside target under a hidden name and renamed over it by
// commit(); until then target is untouched, and the temporary goes when
// the object does. Without replace an existing target is never replaced.
class output_file {
public:
    output_file(const std::string &target, bool replace);
    ~output_file();
    output_file(const output_file &) = delete;
    output_file &operator=(const output_file &) = delete;
    const std::string &path() const { return temp_; }
    const std::string &target() const { return target_; }
    void commit();

private:
    std::string target_, temp_;
    bool replace_;
};

// Progress on a terminal: a bar on standard error, only when it is a tty.
class progress {
public:
    explicit progress(std::string label);
    ~progress() { finish(); }
    void update(uint64_t done, uint64_t total);
    void finish();

private:
    std::string label_;
    bool on_;
    bool drawn_ = false;
    int last_permille_ = -1;
};
std::string render_bar(uint64_t done, uint64_t total, unsigned width);

int cmd_format(int argc, char **argv);
int cmd_info(int argc, char **argv);
int cmd_clusters(int argc, char **argv);
int cmd_segments(int argc, char **argv);
int cmd_dump(int argc, char **argv);
int cmd_check(int argc, char **argv);
int cmd_import(int argc, char **argv);
int cmd_export(int argc, char **argv);

} // namespace orvex_tool
