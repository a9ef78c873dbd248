// Opening an image for a command, with the checks a damaged card dump needs.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "basekit.h"
#include "filedev.h"
#include "foreign_data.h"
#include "prog_log.h"
#include "store_claim.h"
#include "store_rec.h"
#include "tool.h"

namespace orvex_tool {

std::string store_why(int32_t code, const smss_dev_ctrl *file) {
    std::string s = smss_err_str(code);
    const int e = file && (code == smss_err_write_fail || code == smss_err_read_fail) ? filedev_errno(file) : 0;
    if (e) s += ": " + std::string(std::strerror(e));
    return s;
}

image::image(const std::string &path, mode m, bool force, uint32_t seg_cache) : path_(path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) fail(exit_no_image, path + ": " + std::strerror(errno));
    // Opening a FIFO or a terminal for reading would wait for its other end.
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
        fail(exit_no_image, path + ": not an image file or block device");
    file_.seg_cache_num = seg_cache;
    file_.seg_index_window_num = 64;
    file_.cluster_info_cache_num = 64;
    // Writers claim the image (one writer per store); a look reads beside a
    // writer, through an overlay that keeps its repairs in memory.
    int32_t r = filedev_open(&file_, path.c_str(), 0, m == look ? FILEDEV_READONLY : FILEDEV_EXCLUSIVE);
    if (r == -EBUSY) fail(exit_no_image, orvex_rec::store_in_use(path));
    if (r == -ENODEV) fail(exit_no_image, path + ": not an image file or block device");
    if (r != 0) fail(exit_no_image, path + ": " + std::strerror(-r));
    size_ = filedev_size(&file_);
    if (m == look) {
        overlay_ = std::make_unique<orvex_rec::overlay_dev>(file_, size_);
        ctrl_ = overlay_->ctrl();
    } else {
        ctrl_ = file_;
    }
    // A constructor that throws gets no destructor: undo the opening here.
    auto refuse = [&](int code, const std::string &msg) {
        if (dev_) smss_destroy(dev_);
        dev_ = nullptr;
        filedev_close(&file_);
        fail(code, msg);
    };
    {
        // A blank image is no error of the store's: its lines are dropped.
        orvex_log::held_lines probe;
        dev_ = smss_create(&ctrl_);
        if (!dev_) refuse(exit_failed, "out of memory");
        smss_info_get(dev_, &info_);
        const bool blank = info_.state != 0 && (size_ == 0 || orvex_rec::first_data_byte(path, 1 << 20) < 0);
        if (blank) {
            probe.drop();
            // Zeros from the start may still hide recordings further on:
            // format is suggested only for an empty file.
            refuse(exit_damaged, size_ == 0 ? path + " holds no valid store (the image is empty); 'orvex-store format' makes "
                                                     "a store on it"
                                            : path + " holds no valid store: its first MiB is blank (all zeros)");
        }
        if (info_.state != 0) {
            int32_t e = smss_last_err(dev_);
            std::string why = e == smss_err_read_fail ? "its first cluster cannot be read"
                                                      : "its boot cluster is missing or damaged";
            // What is left may still be recordings: nothing here suggests a write.
            refuse(exit_damaged, path + " holds no valid store (" + why +
                                     "); nothing was changed. Its data clusters may still hold recordings: "
                                     "keep a copy of the image before anything writes to it");
        }
    }
    check_records();
    if (info_.total_stor_size > size_) {
        std::string msg = path + " is truncated: " + std::to_string(size_) + " of the " +
                          std::to_string(info_.total_stor_size) + " bytes the store was formatted with";
        if (!force || m == write) refuse(exit_damaged, msg + (m == write ? "" : "; --force reads what is there"));
        std::fprintf(stderr, "orvex-store: warning: %s\n", msg.c_str());
    }
}

// The store compares a cluster's records with its summary only when the
// cluster is first opened; a tool looks at all of them, so every one is
// compared before the command sees the store.
void image::check_records() {
    std::vector<smss_cluster_info> busy;
    std::string err;
    if (!orvex_rec::list_clusters(dev_, busy, err)) return; // the command reports it
    for (const smss_cluster_info &c : busy) {
        if (!(c.resv & SMSS_CLUSTER_UNCHECKED)) continue;
        if (smss_cluster_hdl *r = smss_cluster_open(dev_, c.phy_id, 'r')) smss_cluster_close(dev_, r);
    }
    smss_info_get(dev_, &info_);
}

std::string image::device_reason() const {
    const int e = filedev_errno(&file_);
    return e ? ": " + std::string(std::strerror(e)) : "";
}

// Same order as in refuse; overlay_ is released only after this body, so it outlives the store
// using it.
image::~image() {
    if (dev_) smss_destroy(dev_);
    filedev_close(&file_);
}

progress::progress(std::string label) : label_(std::move(label)), on_(isatty(2) != 0) {}

std::string render_bar(uint64_t done, uint64_t total, unsigned width) {
    if (total == 0) total = 1;
    if (done > total) done = total;
    // Rounds down, so the bar is full only when done reaches total: 3 of 8 at width 40 fills 15
    // cells and shows 37%. Capping done at total keeps width - fill from going negative.
    const unsigned fill = unsigned(done * width / total);
    std::string s = "[";
    s.append(fill, '#');
    s.append(width - fill, '.');
    char pct[16];
    std::snprintf(pct, sizeof pct, "] %3u%%", unsigned(done * 100 / total));
    return s + pct;
}

void progress::update(uint64_t done, uint64_t total) {
    if (!on_) return;
    const int permille = total ? int(std::min<uint64_t>(done, total) * 1000 / total) : 1000;
    // Redraws only when the per-mille value changes, so callers may report after each small step.
    // The initial -1 lets the first call draw even at 0.
    if (permille == last_permille_) return;
    last_permille_ = permille;
    std::fprintf(stderr, "\r%s %s", render_bar(done, total, 40).c_str(), label_.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

// Harmless to call twice, as the destructor does after an explicit call. The 48 blanks cover the
// 47 characters of a 40-cell bar with its percentage plus the space before the label; another
// width in update needs another number here.
void progress::finish() {
    if (!drawn_) return;
    // Clear the bar so the report starts on a clean line.
    std::fprintf(stderr, "\r%*s\r", int(48 + label_.size()), "");
    std::fflush(stderr);
    drawn_ = false;
}

} // namespace orvex_tool
