// Opens a mutated MP4, opens its tracks, reads every sample, looks samples
// up and seeks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <sys/mman.h>
#include <unistd.h>

#include "basekit.h"
#include "boxfile.h"

// The input goes into an in-memory file, because mp4_file_create takes a path. Results of reads,
// look-ups and seeks are not checked for correctness; the run only has to survive them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] {
        printf_ex_set_level("lib.orvex.boxfile", 0);
        return true;
    }();
    (void)quiet;
    int fd = memfd_create("mp4", 0);
    if (fd < 0) return 0;
    if (size && write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    char path[64];
    // This path names the descriptor itself, so fd stays open until the reader has been destroyed.
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    mp4_file *f = mp4_file_create(path, "rb", 2);
    if (f) {
        mp4_track *tracks[3] = {mp4_file_open_track(f, "h264", 4), mp4_file_open_track(f, "h265", 4),
                                mp4_file_open_track(f, "aac", 3)};
        mp4_sample s{};
        for (mp4_track *t : tracks) {
            if (!t) continue;
            // The cap bounds the run should a damaged file keep yielding samples.
            for (int i = 0; i < 100000 && mp4_file_read_sample(t, &s) == 0; ++i) {
            }
            mp4_sample_info info{};
            uint8_t buf[256];
            // Six types times seven values make 42 look-ups per open track. Each hit is read into
            // a buffer of only 256 bytes, so larger samples meet the size limit.
            for (int32_t type = 0; type <= 5; ++type)
                for (uint32_t v : {0u, 1u, 2u, 7u, 1000u, 2500u, 0xFFFFFFFFu}) {
                    if (mp4_track_sample_query(t, type, v, &info) == 0)
                        mp4_track_sample_read(t, info.sample_no, sizeof buf, buf, &info);
                }
        }
        for (uint32_t target : {0u, 40u, 1000u, 5000u, 0xFFFFFFF0u}) {
            uint32_t out = 0;
            mp4_file_seek(f, target, &out);
            for (mp4_track *t : tracks)
                if (t) mp4_file_read_sample(t, &s);
        }
        // One sample object serves all tracks and seeks, so it is cleared once, after the last
        // read.
        mp4_file_clear_sample(&s);
        mp4_file_info info{};
        mp4_file_get_info(f, &info);
        mp4_file_get_duration(f);
        mp4_file_destroy(f);
    }
    close(fd);
    return 0;
}
