// Room for the media and the metadata. A new recording reserves the 4 MiB
// in front of its media, so it can be finished when the device fills up,
// and each sample's room is reserved before the sample is accepted, so the
// buffered media cannot meet a full device when it is written. Where the
// device has no 4 MiB left, the media starts right after ftyp and the
// metadata goes after the media instead. Either way, once the metadata may
// not fit in front of the media, the room it needs after the media is kept
// allocated as samples arrive and a sample that would take it is refused:
// a recording whose media cannot be moved at the end (the device is full)
// then gets its metadata behind the media, in place.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mp4_file.h"
#include "mp4_log.h"

namespace {

// Space reserved ahead at a time, so most samples need no system call:
// about one reservation per buffer written.
constexpr uint64_t k_reserve_step = k_mp4_media_buf;

// Allocates [from, to) of the file. 0 or an errno value.
int reserve(int fd, uint64_t from, uint64_t to) {
    int err;
    do {
        err = posix_fallocate(fd, static_cast<off_t>(from), static_cast<off_t>(to - from));
    } while (err == EINTR);
    return err;
}

} // namespace

int32_t mp4__space_at_create(mp4_file *file) {
    int fd = fileno(file->stream);
    struct stat st{};
    // Devices and pipes have no blocks to reserve: the fixed layout, as is.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    file->can_reserve = 1;
    // The head only with room for media behind it (a device with just the
    // head left would take no sample in that layout, all of them in the
    // other); that room is a probe and goes back, the samples reserve theirs.
    if (reserve(fd, 0, k_mp4_mdat_start + k_reserve_step) == 0 &&
        ftruncate(fd, static_cast<off_t>(k_mp4_mdat_start)) == 0) {
        file->reserved_end = k_mp4_mdat_start;
        return 0;
    }
    // Give back what the attempt took, then ask only for what a file
    // without samples needs.
    if (ftruncate(fd, 0) != 0) return -(errno ? errno : EIO);
    file->tail_meta = 1;
    file->mdat_start = file->write_pos = k_mp4_tail_media_start;
    file->reserved_end = 0;
    return mp4__space_for_sample(file, 0);
}

int32_t mp4__space_for_sample(mp4_file *file, uint32_t len, bool *for_meta) {
    if (!file->can_reserve) return 0;
    uint64_t meta = mp4__head_estimate(file, len ? 1 : 0);
    bool behind = file->tail_meta || meta > file->mdat_start;
    if (for_meta) *for_meta = behind;
    // Every byte before reserved_end is allocated: the head, and the media
    // (buffered samples included), each reserved before it was accepted.
    uint64_t need = file->write_pos + len + (behind ? meta : 0);
    if (need <= file->reserved_end) return 0;
    uint64_t from = file->reserved_end;
    int fd = fileno(file->stream);
    int err = reserve(fd, from, need + k_reserve_step);
    if (err == 0) {
        file->reserved_end = need + k_reserve_step;
        return 0;
    }
    if ((err = reserve(fd, from, need)) == 0) {
        file->reserved_end = need;
        return 0;
    }
    return -err;
}

extern "C" int32_t mp4_file_set_media_sink(mp4_file *file, mp4_media_sink sink, void *ctx) try {
    if (!file || file->magic != k_mp4_file_magic || !file->writable || !sink || file->mdat_size ||
        file->buf_len || file->adjusted || file->write_pos != file->mdat_start) {
        MP4__ERR(mp4__log_lib, "err: mp4_file_set_media_sink() failed with param file[%p]. %s:%d.\n",
                 static_cast<void *>(file));
        return -2;
    }
    // The head reserved at the creation goes back: the file keeps only what
    // the finish writes in front of the media.
    if (file->can_reserve && ftruncate(fileno(file->stream), 0) != 0) return -(errno ? errno : EIO);
    file->can_reserve = 0;
    file->reserved_end = 0;
    file->sink = sink;
    file->sink_ctx = ctx;
    // The layout with the head in front: with nothing to reserve there is
    // no full device to put the metadata behind the media for.
    if (file->tail_meta) {
        file->tail_meta = 0;
        return mp4__file_set_media_start(file, k_mp4_mdat_start);
    }
    return 0;
} MP4__CATCH(MP4_ERR_NOMEM)

extern "C" int32_t mp4_file_plan(mp4_file *file, uint64_t samples, uint64_t media_bytes) try {
    if (!file || file->magic != k_mp4_file_magic || !file->writable || file->mdat_size || file->buf_len ||
        file->adjusted || file->write_pos != file->mdat_start) {
        MP4__ERR(mp4__log_lib, "err: mp4_file_plan() failed with param file[%p]. %s:%d.\n",
                 static_cast<void *>(file));
        return -2;
    }
    // Room for the metadata of that many samples, as a finish counts it.
    const uint64_t start = mp4__head_estimate(file, samples);
    if (start >= k_mp4_mdat_start && !file->tail_meta) return 0;
    if (file->can_reserve) {
        int fd = fileno(file->stream);
        // The whole file is asked for now, so a device without its room
        // fails here rather than part way; the samples take theirs again.
        int err = reserve(fd, 0, start + media_bytes);
        if (err == 0 && ftruncate(fd, static_cast<off_t>(start)) != 0) err = errno ? errno : EIO;
        if (err != 0) {
            MP4__ERR(mp4__log_lib, "err: mp4_file_plan() failed because no room for the file is left with "
                                   "syserr[%s]. %s:%d.\n", std::strerror(err));
            return -err;
        }
        file->reserved_end = start;
        file->tail_meta = 0;
    }
    return mp4__file_set_media_start(file, start);
} MP4__CATCH(MP4_ERR_NOMEM)
