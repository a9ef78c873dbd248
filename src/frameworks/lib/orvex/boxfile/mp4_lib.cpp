// The file API: creating and destroying files, freeing samples.
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <fcntl.h>

#include "mp4_build.h"
#include "mp4_file.h"
#include "mp4_log.h"
#include "mp4_read.h"

const char k_mp4_compressor_name[] = "orvex boxfile AVC/HEVC writer";
// 29 characters and the terminating zero; a change of the text that alters its length stops the
// build here.
static_assert(sizeof k_mp4_compressor_name == 30);

namespace {

// "wb+" matches "wb+" given as 3 bytes, or as 4 with its terminating zero.
bool mode_is(const char *mode, uint32_t len, const char *want) {
    // The mode need not be terminated: at most len bytes of it are read. "rb+" given as 3 bytes
    // does not pass for "rb", because its third byte is not zero.
    size_t n = std::strlen(want);
    if (len == n) return std::memcmp(mode, want, n) == 0;
    if (len == n + 1) return std::memcmp(mode, want, n) == 0 && mode[n] == 0;
    return false;
}

// Takes closed rings as well as lists ending in null, and visits no more than count nodes. Only
// the nodes themselves are freed, with free(), so they must come from the malloc family.
template <typename Node>
void free_ring(Node *&head, uint32_t &count) {
    Node *n = head;
    for (uint32_t i = 0; n && i < count; ++i) {
        // Read before the node is freed.
        Node *next = n->next;
        std::free(n);
        n = next == head ? nullptr : next;
    }
    // An emptied list can be freed again without effect.
    head = nullptr;
    count = 0;
}

// ftyp, moov (with mvhd), skip, wide and mdat under the root.
int32_t create_fixed_head(mp4_file *file) {
    mp4_box *moov = nullptr;
    // The chain stops at the first box that fails and leaves the earlier ones in the tree; the
    // caller drops them with free_file. moov is kept because mvhd goes under it.
    bool ok = mp4__add_box(file->root, "ftyp", 0) && (moov = mp4__add_box(file->root, "moov", 0)) &&
              mp4__add_box(moov, "mvhd", 1) && mp4__add_box(file->root, "skip", 0) &&
              mp4__add_box(file->root, "wide", 0) && mp4__add_box(file->root, "mdat", 0);
    if (!ok) {
        MP4__ERR(mp4__log_lib, "err: mp4_file_create_fixed_head() failed. %s:%d.\n");
        return -1;
    }
    return 0;
}

// Releases a file in whatever state of construction it is, which works because mp4_file_create
// starts from zeroed memory. It writes nothing: finishing a recording is the task of
// mp4_file_destroy, which calls this last.
void free_file(mp4_file *file) {
    if (file->stream) std::fclose(file->stream);
    if (file->moved_from) {
        // The move did not complete: the original keeps the recording.
        std::fclose(file->moved_from);
        // Only after a move does temp_name name a file that was created. Otherwise it holds the
        // name made up in mp4_file_create, and removing that could delete a file of someone
        // else's. This must come before the name is cleared below.
        if (file->temp_name.data) std::remove(file->temp_name.data);
    }
    mp4__free_lists(file);
    mp4__media_free(file);
    mp4__frag_index_free(file->frag_index);
    len_str_clear(&file->file_name);
    len_str_clear(&file->temp_name);
    mp4_clear_box(file->root);
    mp4_track *t = file->tracks;
    // Bounded by the count and by the return to the first track, as in free_ring.
    for (uint32_t i = 0; t && i < file->track_count; ++i) {
        mp4_track *next = t->next;
        mp4__read_ctx_destroy(t->rd);
        t->magic = 0;
        std::free(t);
        t = next == file->tracks ? nullptr : next;
    }
    file->magic = 0;
    std::free(file);
}

} // namespace

void mp4__free_lists(mp4_file *file) {
    free_ring(file->h264.sps.list, file->h264.sps.count);
    free_ring(file->h264.pps.list, file->h264.pps.count);
    free_ring(file->h265.vps.list, file->h265.vps.count);
    free_ring(file->h265.sps.list, file->h265.sps.count);
    free_ring(file->h265.pps.list, file->h265.pps.count);
    free_ring(file->aac.list, file->aac.count);
}

// Uses file_name, open_mode, open_mode_len and mode_w of the surrounding function, so it works
// only inside mp4_file_create. The precision mode_w limits how much of the mode is printed, as it
// may lack a terminating zero.
#define MP4__CREATE_ERR(reason, ...)                                                               \
    MP4__ERR(mp4__log_lib,                                                                         \
             "[%s] err: mp4_file_create(file_name[%.256s], open_mode[%p{%*.*s}], open_mode_len[%ld]) " reason \
             " %s:%d\r\n",                                                                         \
             MP4__NOW(), file_name ? file_name : "", static_cast<const void *>(open_mode), mode_w, mode_w, \
             open_mode ? open_mode : "", static_cast<long>(open_mode_len) __VA_OPT__(, ) __VA_ARGS__)

// Opens a recording for reading ("rb") or starts a new one ("wb+"). Both modes share the steps up
// to the root box; reading then parses the file and returns, while writing lays out the fixed
// boxes and reserves room for the metadata. Failures return null and release what was built so
// far.
extern "C" mp4_file *mp4_file_create(const char *file_name, const char *open_mode, uint32_t open_mode_len) try {
    // Set before the parameters are checked, because the error message needs it even for bad ones.
    int mode_w = static_cast<int>(open_mode_len < 8 ? open_mode_len : 8);
    if (!file_name || !open_mode || open_mode_len == 0) {
        MP4__CREATE_ERR("failed with invalid param.");
        return nullptr;
    }
    // Zeroed memory lets free_file run from each failure below, as pointers not yet set are null.
    auto *file = static_cast<mp4_file *>(std::calloc(1, sizeof(mp4_file)));
    if (!file) {
        MP4__CREATE_ERR("failed with malloc() mp4-file.");
        return nullptr;
    }
    file->magic = k_mp4_file_magic;
    char temp[16];
    // Only a name: no such file is created here, and mp4_file_move_data replaces it with the name
    // of its copy.
    std::snprintf(temp, sizeof temp, "%08x.mp4", static_cast<unsigned>(mtime_tick()));
    if (len_str_dup(&file->file_name, static_cast<uint32_t>(std::strlen(file_name)), file_name) != 0 ||
        len_str_dup(&file->temp_name, static_cast<uint32_t>(std::strlen(temp)), temp) != 0) {
        MP4__CREATE_ERR("failed with malloc() mp4-file.");
        free_file(file);
        return nullptr;
    }
    bool read_mode = mode_is(open_mode, open_mode_len, "rb");
    // Refused before fopen, because "wb+" empties an existing file as soon as it is opened.
    if (!read_mode && !mode_is(open_mode, open_mode_len, "wb+")) {
        MP4__CREATE_ERR("failed when fopen() with un-support mode.");
        free_file(file);
        return nullptr;
    }
    file->stream = std::fopen(file_name, read_mode ? "rb" : "wb+");
    if (!file->stream) {
        MP4__CREATE_ERR("failed when fopen() with syserr[%s].", std::strerror(errno));
        free_file(file);
        return nullptr;
    }
    if (mp4_new_box(&file->root, nullptr, "mp4 ", 0) != 0) {
        MP4__CREATE_ERR("failed when mp4_new_box(mp4).");
        free_file(file);
        return nullptr;
    }
    if (read_mode) {
        // Parsing comes first; the steps after it receive only the file and build on what is
        // already in it. A failure in one of them fails the whole open.
        if (mp4_parse_file(file) != 0) {
            MP4__CREATE_ERR("failed when mp4_parse_file().");
            free_file(file);
            return nullptr;
        }
        if (mp4_get_aac_configure(file) != 0) {
            MP4__CREATE_ERR("failed when mp4_get_aac_configure().");
            free_file(file);
            return nullptr;
        }
        if (mp4_get_h264_configure(file) != 0) {
            MP4__CREATE_ERR("failed when mp4_get_h264_configure().");
            free_file(file);
            return nullptr;
        }
        if (mp4__frag_load(file) != 0) {
            MP4__CREATE_ERR("failed when index the fragments.");
            free_file(file);
            return nullptr;
        }
        // writable stays 0, so mp4_file_destroy will not write a tree into a file opened for
        // reading.
        return file;
    }
    // Unbuffered: the media goes through the library's own buffer, whose
    // flushes the tables follow (mp4_buffer.cpp), and the metadata is
    // written in whole blocks.
    std::setvbuf(file->stream, nullptr, _IONBF, 0);
    file->writable = 1;
    if (create_fixed_head(file) != 0) {
        MP4__CREATE_ERR("failed when mp4_file_create_file_box().");
        free_file(file);
        return nullptr;
    }
    // Media starts at a fixed position, which leaves the space in front of it for the metadata.
    file->mdat_start = file->write_pos = k_mp4_mdat_start;
    file->mdat_size = 0;
    file->next_track_id = 1;
    // Reserve the space of the metadata now, so a recording can still be
    // finished when the device fills up.
    int32_t ret = mp4__space_at_create(file);
    // ret is a negative errno value, hence the sign change for strerror and errno.
    if (ret != 0) {
        MP4__CREATE_ERR("failed because no room for the metadata is left with syserr[%s].", std::strerror(-ret));
        free_file(file);
        std::remove(file_name); // it holds nothing
        // Set last, since closing and removing the file may change errno.
        errno = -ret;
        return nullptr;
    }
    // Puts the stream at the first media byte, wherever the reservation left it.
    if (fseeko(file->stream, static_cast<off_t>(file->write_pos), SEEK_SET) != 0) {
        MP4__CREATE_ERR("failed when fseek() with syserr[%s].", std::strerror(errno));
        free_file(file);
        return nullptr;
    }
    mp4__media_init(file);
    return file;
} MP4__CATCH((errno = ENOMEM, nullptr))

int32_t mp4__file_set_media_start(mp4_file *file, uint64_t start) {
    // Allowed only before media has been written. The seek stands last in the condition, so it
    // runs only when the other tests pass, and a refusal leaves the recorded positions unchanged.
    if (!file || !file->writable || file->mdat_size || file->adjusted || start < 64 ||
        fseeko(file->stream, static_cast<off_t>(start), SEEK_SET) != 0)
        return -2;
    // The three positions have to move together, or buffered media would land somewhere other than
    // where mdat_start says.
    file->mdat_start = file->write_pos = file->buf_at = start;
    return 0;
}

// Finishes a recording and releases the file. Errors do not stop it: the stream is closed and the
// memory freed even if writing the tree fails, so the handle is gone whatever is returned, except
// for -2 on a handle it refuses.
extern "C" int32_t mp4_file_destroy(mp4_file *file) try {
    if (!file || file->magic != k_mp4_file_magic) {
        MP4__ERR(mp4__log_lib, "[%s] err: mp4_file_destroy(file[%p{%s}]) with invalid param. %s:%d\r\n", MP4__NOW(),
                 static_cast<void *>(file), "");
        return -2;
    }
    int32_t ret = 0;
    if (file->writable) {
        // Needs the stream, so it runs before the close.
        ret = mp4_file_write_tree(file);
        if (ret != 0)
            MP4__ERR(mp4__log_lib,
                     "[%s] err: mp4_file_destroy(file[%p{%.256s}]) failed when mp4_file_write_tree(). %s:%d\r\n",
                     MP4__NOW(), static_cast<void *>(file), file->file_name.data ? file->file_name.data : "");
    }
    FILE *fp = file->stream;
    // Cleared so that free_file does not close the stream a second time.
    file->stream = nullptr;
    if (fp && std::fclose(fp) != 0) {
        // Closing can report a write error that appeared late; EIO stands in when errno is 0, so
        // the failure never turns into a result of 0.
        int err = errno ? errno : EIO;
        MP4__ERR(mp4__log_lib,
                 "[%s] err: mp4_file_destroy(file[%p{%.256s}]) failed when fclose() with syserr[%s]. %s:%d\r\n",
                 MP4__NOW(), static_cast<void *>(file), file->file_name.data ? file->file_name.data : "",
                 std::strerror(err));
        // An earlier error from writing the tree is kept, being the first cause.
        if (ret == 0) ret = -err;
    }
    free_file(file);
    return ret;
} MP4__CATCH(MP4_ERR_NOMEM)

extern "C" int32_t mp4_file_clear_sample(mp4_sample *sample) try {
    // Null counts as already cleared. Otherwise only the data is freed, not the sample itself, and
    // the reset fields make a second call harmless.
    if (!sample) return 0;
    std::free(sample->data);
    sample->data = nullptr;
    sample->len = 0;
    return 0;
} MP4__CATCH(MP4_ERR_NOMEM)
