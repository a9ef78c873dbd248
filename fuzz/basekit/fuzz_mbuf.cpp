// Every block allocator entry over hostile region bytes. The input picks a
// region size and either formats it or fills it with its own bytes, then
// runs a script of allocations, resizes, frees, look-ups, checks and
// patches of raw bytes. Until the first patch of a formatted region the
// results must be exactly right; after it, nothing may crash or read or
// write out of bounds.
//
// A header whose seal holds is trusted for its size (up to 4 GiB), so the
// region lives at the start of a 4 GiB reservation: whatever a forged size
// lets the allocator touch is mapped, and ASan still sees every access
// outside it.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "basekit.h"
#include "mbuf_internal.h"

namespace {

constexpr size_t k_reserve = (size_t{1} << 32) + 65536;
constexpr uint32_t k_max_region = 65536;

unsigned char *area() {
    static unsigned char *a = [] {
        void *p = mmap(nullptr, k_reserve, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) abort();
        madvise(p, k_reserve, MADV_NOHUGEPAGE); // a stray write commits a page, not 2 MiB
        return static_cast<unsigned char *>(p);
    }();
    return a;
}

void discard(void *, const char *, size_t) {}

struct reader {
    const uint8_t *p;
    size_t n;
    bool more() const { return n > 0; }
    uint32_t u8() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    uint32_t u16() { return u8() | (u8() << 8); }
    uint32_t u32() { return u16() | (u16() << 16); }
};

struct held {
    uint32_t handle;
    uint32_t size;
};

void must(bool ok) {
    if (!ok) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    printf_ex_set_sink(discard, nullptr); // the lines are still formatted
    area();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    reader in{data, size};
    const uint32_t mode = in.u8();
    const uint32_t region = 4096 + (in.u16() % ((k_max_region - 4096) / 8 + 1)) * 8;
    unsigned char *a = area();
    std::memset(a, 0, k_max_region + 64);
    bool trusted = !(mode & 1);
    mbuf *b;
    if (trusted) {
        b = mbuf_init(a, region);
        must(b == reinterpret_cast<mbuf *>(a));
    } else {
        b = reinterpret_cast<mbuf *>(a);
        const uint32_t raw = in.u16() % (region + 1);
        for (uint32_t i = 0; i < raw && in.more(); ++i) a[i] = static_cast<unsigned char>(in.u8());
    }
    std::vector<held> hs;
    auto pick = [&]() -> held * { return hs.empty() ? nullptr : &hs[in.u8() % hs.size()]; };
    while (in.more()) {
        switch (in.u8() % 10) {
        case 0:
        case 1: {
            uint32_t want = in.u16() + 1;
            if (want > 60000) want = in.u32();
            uint32_t h = 0;
            const int32_t r = mbuf_alloc(b, want, &h);
            if (trusted) must(want ? r == 0 || r == -2 : r == -1);
            if (r == 0) {
                must(h != 0 && h % 8 == 0);
                if (trusted) {
                    must(uint64_t{h} + want <= region && mbuf_get_pointer(b, h) == a + h);
                    std::memset(a + h, 0xa5, want); // the caller's bytes must not hurt the allocator
                }
                if (hs.size() < 64) {
                    hs.push_back({h, want});
                } else {
                    const int32_t f = mbuf_free(b, h);
                    if (trusted) must(f == 0);
                }
            }
            break;
        }
        case 2:
            if (held *x = pick()) {
                const int32_t r = mbuf_free(b, x->handle);
                if (trusted) must(r == 0);
                *x = hs.back();
                hs.pop_back();
            }
            break;
        case 3:
            if (held *x = pick()) {
                const uint32_t want = in.u16() + 1;
                const int32_t r = mbuf_realloc(b, x->handle, want);
                if (trusted) must(r == 0 || (r == -2 && want > x->size));
                if (r == 0 && trusted) {
                    std::memset(a + x->handle, 0x5a, want);
                    x->size = want;
                }
            }
            break;
        case 4: {
            (void)mbuf_get_pointer(b, in.u32());
            (void)mbuf_get_size(b, in.u32());
            if (held *x = pick()) {
                void *p = mbuf_get_pointer(b, x->handle);
                const uint32_t room = mbuf_get_size(b, x->handle);
                if (trusted) must(p == a + x->handle && mbuf_get_handle(b, p) == x->handle && room >= x->size);
            }
            break;
        }
        case 5:
            (void)mbuf_get_handle(b, a + in.u32() % (region + 64));
            break;
        case 6: {
            const int32_t r = mbuf_check(b, "fuzz", 1);
            if (trusted) must(r == 0);
            // Repair walks the whole sealed size: only a size within the area.
            uint32_t claimed;
            std::memcpy(&claimed, a + 8, 4);
            if (!trusted && claimed <= region && mbuf_repair(b, "fuzz", 4) == 0) must(mbuf_check(b, "fuzz", 5) == 0);
            break;
        }
        case 7: {
            uint64_t v = 0;
            const int32_t code = static_cast<int32_t>(in.u8() % 5);
            (void)mbuf_query(b, code, in.u8() % 2 ? 4 : 8, &v);
            break;
        }
        default: {
            // A patch: another process wrote garbage or died half-way.
            const uint32_t at = in.u32() % region;
            const uint32_t count = in.u8() % 16 + 1;
            for (uint32_t i = 0; i < count && at + i < region; ++i) a[at + i] = static_cast<unsigned char>(in.u8());
            trusted = false;
            break;
        }
        }
    }
    // Every entry once more over what is left, then give everything back.
    (void)mbuf_check(b, "fuzz", 2);
    for (const held &x : hs) {
        (void)mbuf_get_pointer(b, x.handle);
        (void)mbuf_realloc(b, x.handle, x.size + 100);
        const int32_t r = mbuf_free(b, x.handle);
        if (trusted) must(r == 0);
    }
    if (trusted) {
        uint32_t used = 1;
        must(mbuf_query(b, 3, 4, &used) == 0 && used == 0);
        must(mbuf_check(b, "fuzz", 3) == 0);
    }
    // A forged size may have let writes land beyond the region: drop them.
    uint32_t claimed;
    std::memcpy(&claimed, a + 8, 4);
    if (claimed > region) madvise(a, k_reserve, MADV_DONTNEED);
    return 0;
}
