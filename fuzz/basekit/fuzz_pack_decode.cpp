// Hostile message records: a def, a sender's base and flags, then the data.
// A decode that succeeds must leave every pointer inside the data, decode
// again with its own base, and copy, serialise and export cleanly.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "basekit.h"
#include "pack_fuzz_defs.h"
#include "pack_testkit.h"

// Byte 0 selects the def, byte 1 supplies two flag bits, bytes 2 to 9 the base, and the rest is
// the block, decoded in place. A refused block ends the run early. An accepted one becomes the
// reference that the copy and the serial round trip are compared with, so nothing after the second
// decode may change it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *in, size_t size) {
    static bool quiet = (printf_ex_set_level("lib.orvex.basekit", 0), true);
    (void)quiet;
    if (size < 10) return 0;
    const pack_def *def = fuzz_pick_def(in[0]);
    uint8_t flags = in[1];
    uint64_t base;
    std::memcpy(&base, in + 2, 8);
    // Words rather than bytes keep the block aligned for uint32_t, and the extra one keeps the
    // buffer non-empty when len is 0. With size 15, len is 5 and 3 words are allocated.
    std::vector<uint32_t> words((size - 10 + 3) / 4 + 1);
    auto *data = reinterpret_cast<uint8_t *>(words.data());
    uint32_t len = static_cast<uint32_t>(size - 10);
    std::memcpy(data, in + 10, len);
    std::vector<uint8_t> before(data, data + len);
    int32_t rc = pack_decode(def, data, len, flags & 1, (flags >> 1) & 1, static_cast<uint32_t>(base),
                             static_cast<uint32_t>(base >> 32));
    if (rc != 0) {
        if (!std::equal(before.begin(), before.end(), data)) std::abort(); // a failure writes nothing
        return 0;
    }
    if (!pack_kit::pointers_within(def, data, data, data + len)) std::abort();
    auto here = reinterpret_cast<uintptr_t>(data);
    // The pointers now refer to this buffer, so decoding with its own address as base must succeed
    // and leave every byte as it was.
    std::vector<uint8_t> once(data, data + len);
    if (pack_decode(def, data, len, 0, 1, static_cast<uint32_t>(here), static_cast<uint32_t>(here >> 32)) != 0 ||
        !std::equal(once.begin(), once.end(), data))
        std::abort();
    // 64 spare words leave room for padding; a len of 5 gives 65 words, or 260 bytes. The copy's
    // variable part starts after the fixed record rounded up to 4, so a def size of 10 starts it
    // at 12.
    std::vector<uint32_t> copy(len / 4 + 64);
    auto *c = reinterpret_cast<uint8_t *>(copy.data());
    uint32_t room = static_cast<uint32_t>(copy.size() * 4);
    if (pack_copy(def, c, c, 0, room, (def->size + 3u) & ~3u, data, data, 0) < 0) std::abort();
    std::string why;
    if (!pack_kit::equal(def, data, c, &why)) std::abort();
    int32_t n = pack_serial_get_size(def, data, PACK_SERIAL_NAME);
    if (n < 0) std::abort();
    // The buffer has exactly the announced size, so the encoder must return that same n.
    std::vector<uint8_t> form(static_cast<size_t>(n));
    if (pack_serial_encode(def, data, form.data(), static_cast<uint32_t>(n), PACK_SERIAL_NAME) != n) std::abort();
    std::vector<uint32_t> back(static_cast<size_t>(room) / 4 + 64);
    if (pack_serial_decode(def, form.data(), static_cast<uint32_t>(n), back.data(),
                           static_cast<uint32_t>(back.size() * 4)) < 0 ||
        !pack_kit::equal(def, data, back.data(), &why))
        std::abort();
    std::vector<char> text(static_cast<size_t>(len) * 8 + 4096);
    if (pack_export_as_json(def, 0, data, text.data(), static_cast<uint32_t>(text.size())) < 0) std::abort();
    return 0;
}
