// File output of the fragmented writer: each fragment appended as one
// write, readable only once complete, cut back out when it fails.
#include <cerrno>
#include <climits>
#include <sys/uio.h>
#include <unistd.h>

#include "mp4_frag.h"
#include "mp4_log.h"

namespace {

// Writes every byte of the vectors at pos. 0 or an errno value.
int write_all(int fd, std::vector<iovec> iov, uint64_t pos) {
    size_t first = 0;
    while (first < iov.size()) {
        const int n_iov = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
        const ssize_t n = pwritev(fd, iov.data() + first, n_iov, static_cast<off_t>(pos));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno ? errno : EIO;
        if (n == 0) return EIO;
        pos += static_cast<uint64_t>(n);
        size_t left = static_cast<size_t>(n);
        while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
        if (left) {
            iov[first].iov_base = static_cast<uint8_t *>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    return 0;
}

int sync_data(int fd) {
    while (fdatasync(fd) != 0) {
        if (errno != EINTR) return errno ? errno : EIO;
    }
    return 0;
}

} // namespace

int32_t mp4__frag_file_put(mp4_frag *frag, std::vector<uint8_t> &head, size_t moof_at) {
    // The first box after the initialisation segment hides everything up
    // to the end of the moof as one free box until the fragment is whole:
    // a reader of a file cut before that skips it and the media with it.
    // (An mfra, at 0 of its own buffer, is hidden whole.)
    size_t group = moof_at;
    for (size_t at = 0; at < moof_at;) {
        const uint32_t size = mp4__get_u32(&head[at]);
        if (std::memcmp(&head[at + 4], "ftyp", 4) != 0 && std::memcmp(&head[at + 4], "moov", 4) != 0) {
            group = at;
            break;
        }
        at += size;
    }
    const size_t moof_end = moof_at + mp4__get_u32(&head[moof_at]);
    const size_t hidden_end = moof_end <= head.size() ? moof_end : head.size();
    uint8_t real[8];
    std::memcpy(real, &head[group], 8);
    mp4__bw w{head};
    w.set32(group, static_cast<uint32_t>(hidden_end - group));
    std::memcpy(&head[group + 4], "free", 4);

    std::vector<iovec> iov;
    iov.push_back({head.data(), head.size()});
    for (mp4__frag_track &t : frag->tracks)
        if (!t.data.empty()) iov.push_back({t.data.data(), t.data.size()});
    const uint64_t start = frag->out_pos;
    uint64_t total = 0;
    for (const iovec &v : iov) total += v.iov_len;
    const bool durable = (frag->flags & MP4_FRAG_SYNC) != 0;
    int err = write_all(frag->fd, iov, start);
    if (err == 0 && durable) err = sync_data(frag->fd);
    if (err == 0) {
        iovec r{real, 8};
        err = write_all(frag->fd, {r}, start + group);
    }
    if (err == 0 && durable) err = sync_data(frag->fd);
    if (err != 0) {
        // Back to the last complete fragment.
        if (ftruncate(frag->fd, static_cast<off_t>(start)) != 0) {
            MP4__ERR(mp4__log_lib, "[%s] err: mp4_frag_file_put(frag[%p{%.256s}]) failed when ftruncate() with syserr[%s]. %s:%d\r\n",
                     MP4__NOW(), static_cast<void *>(frag), frag->name.c_str(), std::strerror(errno));
        }
        MP4__ERR(mp4__log_lib, "[%s] err: mp4_frag_file_put(frag[%p{%.256s}], bytes[%llu], at[%llu]) failed when pwritev() with syserr[%s]. %s:%d\r\n",
                 MP4__NOW(), static_cast<void *>(frag), frag->name.c_str(), static_cast<unsigned long long>(total),
                 static_cast<unsigned long long>(start), std::strerror(err));
        return -err;
    }
    frag->out_pos = start + total;
    return 0;
}
