// The media buffer: samples are gathered and written a buffer at a time.
// A sample's table entries go in when it is accepted; the tracks are marked
// at every buffer that reaches the file, and a write that fails takes them
// back to the last mark, so the tables never name bytes the file lacks.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "mp4_file.h"

namespace {

template <typename Fn>
void for_each_track(mp4_file *file, Fn fn) {
    mp4_track *t = file->tracks;
    for (uint32_t i = 0; t && i < file->track_count; ++i, t = t->next) fn(t);
}

void restore_track(mp4_track *t) {
    const mp4__track_mark &m = t->mark;
    mp4__table_mark_restore(t->stsz, m.stsz);
    mp4__table_mark_restore(t->stco, m.stco);
    mp4__table_mark_restore(t->stts, m.stts);
    mp4__table_mark_restore(t->stss, m.stss);
    mp4__table_mark_restore(t->ctts, m.ctts);
    t->last_time_stamp = m.last_time_stamp;
    t->first_time_stamp = m.first_time_stamp;
    t->last_time64 = m.last_time64;
    t->first_time64 = m.first_time64;
    t->wait_key = m.wait_key;
    t->started = m.started;
    t->stts_runs = m.stts_runs;
    t->last_delta = m.last_delta;
    t->last_duration = m.last_duration;
    t->first_dts = m.first_dts;
    t->last_dts = m.last_dts;
    t->min_pts = m.min_pts;
    t->exact_started = m.exact_started;
    t->ctts_used = m.ctts_used;
}

// Everything after buf_at is dropped: the tracks go back to their marks.
void roll_back(mp4_file *file) {
    for_each_track(file, restore_track);
    file->buf_len = 0;
    file->write_pos = file->buf_at;
    file->mdat_size = file->buf_at - file->mdat_start;
    file->mark_due = 0;
}

// Writes len bytes at offset, through short writes. 0 or an errno value.
int write_all(mp4_file *file, const uint8_t *data, uint64_t len, uint64_t offset) {
    if (file->sink) {
        while (len > 0) {
            const uint32_t n = len > (1u << 30) ? (1u << 30) : static_cast<uint32_t>(len);
            if (file->sink(file->sink_ctx, offset, data, n) != 0) return EIO;
            data += n;
            len -= n;
            offset += n;
        }
        return 0;
    }
    int fd = fileno(file->stream);
    while (len > 0) {
        size_t n = len > (1u << 30) ? (1u << 30) : static_cast<size_t>(len);
        ssize_t w = file->pwrite_fn(fd, data, n, static_cast<off_t>(offset));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return w < 0 && errno ? errno : EIO;
        data += w;
        len -= static_cast<uint64_t>(w);
        offset += static_cast<uint64_t>(w);
    }
    return 0;
}

} // namespace

void mp4__track_mark_save(mp4_track *t) {
    mp4__track_mark &m = t->mark;
    m.stsz = mp4__table_mark_get(t->stsz);
    m.stco = mp4__table_mark_get(t->stco);
    m.stts = mp4__table_mark_get(t->stts);
    m.stss = mp4__table_mark_get(t->stss);
    m.ctts = mp4__table_mark_get(t->ctts);
    m.last_time_stamp = t->last_time_stamp;
    m.first_time_stamp = t->first_time_stamp;
    m.last_time64 = t->last_time64;
    m.first_time64 = t->first_time64;
    m.wait_key = t->wait_key;
    m.started = t->started;
    m.stts_runs = t->stts_runs;
    m.last_delta = t->last_delta;
    m.last_duration = t->last_duration;
    m.first_dts = t->first_dts;
    m.last_dts = t->last_dts;
    m.min_pts = t->min_pts;
    m.exact_started = t->exact_started;
    m.ctts_used = t->ctts_used;
}

void mp4__media_init(mp4_file *file) {
    file->pwrite_fn = ::pwrite;
    file->buf_at = file->write_pos;
    file->buf_len = 0;
    // Without the memory the recording still works, a write per sample.
    file->buf = static_cast<uint8_t *>(std::malloc(k_mp4_media_buf));
    file->buf_cap = file->buf ? k_mp4_media_buf : 0;
}

void mp4__media_free(mp4_file *file) {
    std::free(file->buf);
    file->buf = nullptr;
    file->buf_cap = file->buf_len = 0;
}

void mp4__file_set_pwrite(mp4_file *file, mp4__pwrite_fn fn) { file->pwrite_fn = fn ? fn : ::pwrite; }

int32_t mp4__media_flush(mp4_file *file) {
    if (file->buf_len == 0) return 0;
    if (int err = write_all(file, file->buf, file->buf_len, file->buf_at); err != 0) {
        roll_back(file);
        return -err;
    }
    file->buf_at += file->buf_len;
    file->buf_len = 0;
    // Marked before the next sample touches the tables: by then the
    // caller has settled the track state of the last one.
    file->mark_due = 1;
    return 0;
}

int32_t mp4__media_prepare(mp4_file *file, uint32_t len) {
    if (file->buf_len > 0 && uint64_t{file->buf_len} + len > file->buf_cap) {
        if (int32_t ret = mp4__media_flush(file); ret != 0) return ret;
    }
    if (file->mark_due) {
        for_each_track(file, mp4__track_mark_save);
        file->mark_due = 0;
    }
    return 0;
}

int32_t mp4__media_put(mp4_file *file, const uint8_t *data, uint32_t len) {
    if (uint64_t{file->buf_len} + len <= file->buf_cap) {
        std::memcpy(file->buf + file->buf_len, data, len);
        file->buf_len += len;
        return 0;
    }
    // Larger than the buffer (which prepare emptied): straight to the file.
    if (int err = write_all(file, data, len, file->buf_at); err != 0) {
        roll_back(file);
        return -err;
    }
    file->buf_at += len;
    file->mark_due = 1;
    return 0;
}
