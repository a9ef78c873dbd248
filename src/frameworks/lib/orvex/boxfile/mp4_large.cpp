// The two exceptional paths of the writer: 64-bit chunk offsets past 4.2 GB
// of media, and moving the media when the metadata outgrows its 4 MiB.
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "mp4_build.h"
#include "mp4_file.h"
#include "mp4_log.h"

namespace {

// The stco or co64 of every trak under moov, or -8.
int32_t chunk_tables(mp4_box *moov, std::vector<mp4_box *> &out) {
    mp4_box *t = moov->children;
    for (int32_t i = 0; t && i < moov->child_count; ++i, t = t->next) {
        if (!mp4__type_is(t, "trak")) continue;
        mp4_box *stbl = mp4__trak_stbl(t);
        if (!stbl) return -8;
        mp4_box *c = mp4_find_box(stbl, "stco");
        if (!c) c = mp4_find_box(stbl, "co64");
        if (!c) return -8;
        out.push_back(c);
    }
    return 0;
}

// Creates the copy of a moved recording in the recording's directory, under
// a hidden name of fixed length (a recording's name may already be as long
// as a name can be), with the recording's own mode: a new recording has
// what the umask leaves of 0666, as any file created in place. The fd, or
// -errno; path receives the name.
int create_copy(const mp4_file *file, std::string &path) {
    std::string name = file->file_name.data ? file->file_name.data : "";
    size_t slash = name.rfind('/');
    std::string dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    struct stat st{};
    bool have_mode = fstat(fileno(file->stream), &st) == 0;
    static const char k_digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint64_t r = 0;
        if (getrandom(&r, sizeof r, 0) != sizeof r) r = mtime_us() ^ (uint64_t{static_cast<uint32_t>(getpid())} << 32) ^ attempt;
        char tag[9];
        for (int i = 0; i < 8; ++i, r /= 36) tag[i] = k_digits[r % 36];
        tag[8] = 0;
        path = dir + ".mp4move-" + tag;
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return -(errno ? errno : EIO);
        // A recording that existed before keeps its mode; fopen applied the
        // umask to a new one already.
        if (have_mode && S_ISREG(st.st_mode)) (void)fchmod(fd, st.st_mode & 07777);
        return fd;
    }
    return -EEXIST;
}

} // namespace

int32_t switch_to_large_file(mp4_box *root) {
    if (!root) {
        MP4__ERR(mp4__log_tree, "err: switch_to_large_file() failed with bad param root[%p]. %s:%d.\n",
                 static_cast<void *>(root));
        return -2;
    }
    mp4_box *moov = mp4_find_box(root, "moov");
    if (!moov) return -8;
    std::vector<mp4_box *> tables;
    int32_t ret = chunk_tables(moov, tables);
    if (ret != 0) return ret;
    for (mp4_box *b : tables) {
        if (mp4__type_is(b, "co64")) continue;
        uint32_t n = mp4__table_count(b);
        if (!b->data) { // no offsets yet: appends start the co64 form
            std::memcpy(b->type, "co64", 4);
            continue;
        }
        uint64_t cap = 4 + 16 * uint64_t{n};
        auto *p = static_cast<uint8_t *>(std::calloc(1, cap));
        if (!p) {
            MP4__ERR(mp4__log_tree, "err: switch_to_large_file() failed when calloc memory. %s:%d.\n");
            return -1;
        }
        mp4__put_u32(p, n);
        for (uint32_t i = 0; i < n; ++i) mp4__put_u64(p + 4 + 8 * uint64_t{i}, mp4__get_u32(b->data + 4 + 4 * uint64_t{i}));
        std::free(b->data);
        b->data = p;
        b->data_cap = cap;
        b->size = 16 + 8 * uint64_t{n};
        std::memcpy(b->type, "co64", 4);
    }
    return 0;
}

// Largest chunk offset of the file's tables.
uint64_t mp4__max_chunk_offset(mp4_box *root) {
    std::vector<mp4_box *> tables;
    mp4_box *moov = mp4_find_box(root, "moov");
    if (!moov || chunk_tables(moov, tables) != 0) return 0;
    uint64_t max = 0;
    for (mp4_box *b : tables) {
        bool wide = mp4__type_is(b, "co64");
        uint32_t n = mp4__table_count(b);
        for (uint32_t i = 0; i < n; ++i) {
            uint64_t v = wide ? mp4__get_u64(b->data + 4 + 8 * uint64_t{i}) : mp4__get_u32(b->data + 4 + 4 * uint64_t{i});
            if (v > max) max = v;
        }
    }
    return max;
}

int32_t mp4_file_move_data(mp4_file *file, uint64_t new_start) {
    if (!file) {
        MP4__ERR(mp4__log_lib, "err: mp4_file_move_data() failed with bad param file[%p]. %s:%d.\n",
                 static_cast<void *>(file));
        return -2;
    }
    constexpr size_t k_block = 1 << 20;
    std::vector<uint8_t> buf;
    try {
        buf.resize(k_block);
    } catch (const std::bad_alloc &) {
        MP4__ERR(mp4__log_lib, "err: mp4_file_move_data() failed with malloc(%ld). %s:%d.\n", static_cast<long>(k_block));
        return -1;
    }
    // Down (compact finishing) as well as up: offsets shift modulo 2^64
    // (2^32 for stco), which lands on the right value either way.
    uint64_t delta = new_start - file->mdat_start;
    // The copy is made beside the recording under a fresh name; the
    // recording itself stays until the finished copy replaces it.
    std::string path;
    int fd = create_copy(file, path);
    FILE *out = fd >= 0 ? fdopen(fd, "wb+") : nullptr;
    if (!out) {
        int err = fd >= 0 ? errno : -fd;
        if (fd >= 0) {
            close(fd);
            unlink(path.c_str());
        }
        MP4__ERR(mp4__log_lib, "err: mp4_file_move_data() failed when create temp file[%s] with system error no[%d]. %s:%d.\n",
                 path.c_str(), err);
        return -(err ? err : EIO);
    }
    std::setvbuf(out, nullptr, _IONBF, 0);
    auto fail = [&](int err) {
        std::fclose(out);
        unlink(path.c_str());
        return -(err ? err : EIO);
    };
    (void)posix_fallocate(fd, 0, static_cast<off_t>(new_start));
    FILE *in = file->stream;
    if (fseeko(out, static_cast<off_t>(new_start), SEEK_SET) != 0 ||
        fseeko(in, static_cast<off_t>(file->mdat_start), SEEK_SET) != 0) {
        int err = errno;
        MP4__ERR(mp4__log_lib, "err: mp4_file_move_data() failed when seek file with system error no[%d]. %s:%d.\n", err);
        return fail(err);
    }
    for (uint64_t left = file->mdat_size; left > 0;) {
        size_t n = left < k_block ? static_cast<size_t>(left) : k_block;
        if (std::fread(buf.data(), 1, n, in) != n) {
            int err = errno;
            MP4__ERR(mp4__log_lib,
                     "err: mp4_file_move_data() failed when read data from file with system error no[%d]. %s:%d.\n", err);
            return fail(err);
        }
        if (std::fwrite(buf.data(), 1, n, out) != n) {
            int err = errno;
            MP4__ERR(mp4__log_lib,
                     "err: mp4_file_move_data() failed when write data into file with system error no[%d]. %s:%d.\n", err);
            return fail(err);
        }
        left -= n;
    }
    mp4_box *moov = mp4_find_box(file->root, "moov");
    std::vector<mp4_box *> tables;
    if (!moov || chunk_tables(moov, tables) != 0) {
        fail(0);
        return -8;
    }
    // Nothing may fail once the offsets are shifted.
    if (len_str_dup(&file->temp_name, static_cast<uint32_t>(path.size()), path.c_str()) != 0) return fail(ENOMEM);
    for (mp4_box *b : tables) {
        bool wide = mp4__type_is(b, "co64");
        uint32_t n = mp4__table_count(b);
        for (uint32_t i = 0; i < n; ++i) {
            uint8_t *e = b->data + 4 + (wide ? 8 : 4) * uint64_t{i};
            if (wide) mp4__put_u64(e, mp4__get_u64(e) + delta);
            else mp4__put_u32(e, static_cast<uint32_t>(mp4__get_u32(e) + delta));
        }
    }
    file->moved_from = file->stream;
    file->stream = out;
    file->mdat_start = new_start;
    file->write_pos = file->buf_at = new_start + file->mdat_size;
    return 0;
}
