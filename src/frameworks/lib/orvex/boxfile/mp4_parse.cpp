// Opening a file for reading: finds moov among the top-level boxes and
// loads it into the tree. Box types a level does not know are skipped.
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <vector>

#include "mp4_file.h"
#include "mp4_log.h"
#include "mp4_read.h"

namespace {

// skip steps over the box, load hands its bytes to mp4_fill_box, and container adds a node and
// descends into it.
enum class keep { skip, load, container };

struct level_rule {
    const char *type;
    keep how;
};

// What each level keeps; everything else is skipped (ISO readers must).
const level_rule k_moov[] = {{"mvhd", keep::load}, {"trak", keep::container}, {"mvex", keep::container}};
const level_rule k_mvex[] = {{"trex", keep::load}};
const level_rule k_trak[] = {{"tkhd", keep::load}, {"edts", keep::container}, {"mdia", keep::container}};
const level_rule k_edts[] = {{"elst", keep::load}};
const level_rule k_mdia[] = {{"mdhd", keep::load}, {"hdlr", keep::load}, {"minf", keep::container}};
const level_rule k_minf[] = {{"vmhd", keep::load}, {"smhd", keep::load}, {"hmhd", keep::load},
                             {"nmhd", keep::load}, {"stbl", keep::container}};
const level_rule k_stbl[] = {{"stsd", keep::load}, {"stts", keep::load}, {"ctts", keep::load}, {"stsc", keep::load},
                             {"stsz", keep::load}, {"stz2", keep::load}, {"stco", keep::load}, {"co64", keep::load},
                             {"stss", keep::load}};

struct level {
    const level_rule *rules;
    size_t count;
};

// A type without a table gets an empty level, so everything below it is skipped.
level level_of(const mp4_box *b) {
    if (mp4__type_is(b, "moov")) return {k_moov, std::size(k_moov)};
    if (mp4__type_is(b, "trak")) return {k_trak, std::size(k_trak)};
    if (mp4__type_is(b, "mvex")) return {k_mvex, std::size(k_mvex)};
    if (mp4__type_is(b, "edts")) return {k_edts, std::size(k_edts)};
    if (mp4__type_is(b, "mdia")) return {k_mdia, std::size(k_mdia)};
    if (mp4__type_is(b, "minf")) return {k_minf, std::size(k_minf)};
    if (mp4__type_is(b, "stbl")) return {k_stbl, std::size(k_stbl)};
    return {nullptr, 0};
}

// Walks the children of parent in [p, p + len); every size must fit.
int32_t parse_children(mp4_box *parent, const uint8_t *p, uint64_t len) {
    // No table lists its own type or one from a level above, so the recursion ends at stbl at the
    // latest, however the data is nested.
    level lv = level_of(parent);
    uint64_t at = 0;
    while (at < len) {
        if (len - at < 8) {
            MP4__ERR(mp4__log_tree, "err: mp4_moov_parse() failed with param 'data'=[%p], 'data_len'=[%ld]. %s:%d.\n",
                     static_cast<const void *>(p + at), static_cast<long>(len - at));
            return -2;
        }
        // The size counts the header too; 1 means that the real size follows the type as 64 bits.
        // A size of 0 has no special meaning here and fails the range check below.
        uint64_t size = mp4__get_u32(p + at);
        uint64_t head = 8;
        if (size == 1) {
            if (len - at < 16) return -2;
            size = mp4__get_u64(p + at + 8);
            head = 16;
        }
        // Compared with the room left, not as at + size, which a huge 64-bit size could wrap. With
        // len 100 and at 60, a size of 40 fits and 41 is refused. The lower bound also makes each
        // turn advance by at least 8 bytes.
        if (size < head || size > len - at) {
            MP4__ERR(mp4__log_tree, "err: mp4_moov_parse() failed with param 'data'=[%p], 'data_len'=[%ld]. %s:%d.\n",
                     static_cast<const void *>(p + at), static_cast<long>(size));
            return -2;
        }
        const char *type = reinterpret_cast<const char *>(p + at + 4);
        keep how = keep::skip;
        for (size_t i = 0; i < lv.count; ++i)
            if (std::memcmp(type, lv.rules[i].type, 4) == 0) how = lv.rules[i].how;
        int32_t ret = 0;
        // The pointer passed on lies 8 bytes before the payload in both header forms. A box of 100
        // bytes with a 16-byte header goes in as p + at + 8 with size 92, which leaves the same 84
        // payload bytes.
        if (how == keep::load) {
            // A 64-bit header is read as if it were 8 bytes shorter.
            ret = mp4_fill_box(parent, type, p + at + head - 8, size - (head - 8), 1);
        } else if (how == keep::container) {
            mp4_box *child = mp4__add_box(parent, type, 0);
            if (!child) return -1;
            child->size = size;
            ret = parse_children(child, p + at + head, size - head);
        }
        if (ret != 0) return ret;
        at += size;
    }
    return 0;
}

} // namespace

// Returns 0 once a moov has been loaded. On failure, nodes already added under the root stay
// there, so the caller must not take a partly filled tree for a usable one.
int32_t mp4_parse_file(mp4_file *file) {
    if (!file || !file->root || !file->stream) {
        MP4__ERR(mp4__log_tree, "mp4_parse_file() failed with bad param reader->root[%p], reader->fp[%p]. %s:%d\n",
                 static_cast<void *>(file ? file->root : nullptr), static_cast<void *>(file ? file->stream : nullptr));
        return -2;
    }
    FILE *fp = file->stream;
    if (fseeko(fp, 0, SEEK_END) != 0) return -7;
    off_t end = ftello(fp);
    if (end < 0) return -7;
    uint64_t file_size = static_cast<uint64_t>(end);
    uint64_t at = 0;
    bool have_moov = false;
    // Fewer than 8 bytes left over at the end are ignored here, while parse_children treats them
    // as an error.
    while (at + 8 <= file_size) {
        uint8_t h[16];
        // Seeks on every turn because the stream stands somewhere inside the previous box, after
        // its header or after the moov body.
        if (fseeko(fp, static_cast<off_t>(at), SEEK_SET) != 0 || std::fread(h, 1, 8, fp) != 8) {
            MP4__ERR(mp4__log_tree, "mp4_parse_file() failed because read data from file error. %s:%d.\n");
            return -5;
        }
        uint64_t size = mp4__get_u32(h);
        uint64_t head = 8;
        if (size == 1) {
            if (at + 16 > file_size || std::fread(h + 8, 1, 8, fp) != 8) break;
            size = mp4__get_u64(h + 8);
            head = 16;
        }
        bool is_moov = std::memcmp(h + 4, "moov", 4) == 0;
        if (size == 0 && !is_moov) size = file_size - at; // the last box runs to the end of the file
        // A moov that does not fit is an error, and so is one of size 0, which was left as it is
        // above. Any other misfit just ends the scan, so a moov found earlier still counts.
        if (size < head || size > file_size - at) {
            if (is_moov) {
                MP4__ERR(mp4__log_tree, "err: mp4_parse_file() failed with ret_code[%ld]. %s:%d.\n", -2L);
                return -2;
            }
            break; // a truncated box ends what can be read
        }
        // Only the first moov is loaded; later ones are stepped over like any other box.
        if (is_moov && !have_moov) {
            if (size - head > SIZE_MAX) return -1;
            std::vector<uint8_t> body;
            try {
                body.resize(static_cast<size_t>(size - head));
            } catch (const std::bad_alloc &) {
                return -1;
            }
            // The stream already stands at the body, since exactly head bytes were read: 8 for the
            // short header, 16 for the long one.
            if (!body.empty() && std::fread(body.data(), 1, body.size(), fp) != body.size()) {
                MP4__ERR(mp4__log_tree, "err: mp4_parse_file() failed when read data from file with syserr[%s]. %s:%d.\n",
                         std::strerror(errno ? errno : EIO));
                return -5;
            }
            mp4_box *moov = mp4__add_box(file->root, "moov", 0);
            if (!moov) return -1;
            moov->size = size;
            int32_t ret = parse_children(moov, body.data(), body.size());
            if (ret != 0) {
                MP4__ERR(mp4__log_tree, "err: mp4_parse_file() failed with ret_code[%ld]. %s:%d.\n", static_cast<long>(ret));
                return ret;
            }
            have_moov = true;
        }
        at += size;
    }
    if (!have_moov) {
        MP4__ERR(mp4__log_tree, "err: mp4_parse_file() failed because the file has no readable moov box. %s:%d.\n");
        return -8;
    }
    // Set only on success. The reading entries check sample offsets against it before they touch
    // the file.
    file->file_size = file_size;
    return 0;
}
