// Hostile JSON text imported as a record of a chosen def. What imports must
// export again and import to the same record.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "basekit.h"
#include "pack_fuzz_defs.h"
#include "pack_testkit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *in, size_t size) {
    static bool quiet = (printf_ex_set_level("lib.orvex.basekit", 0), true);
    (void)quiet;
    if (size < 2) return 0;
    const pack_def *def = fuzz_pick_def(in[0]);
    // Byte 1 picks a small room now and then, to reach the room checks.
    uint32_t room = in[1] < 16 ? uint32_t{in[1]} * 64u : 1u << 18;
    json_obj *obj = json_decode(static_cast<uint32_t>(size - 2), reinterpret_cast<const char *>(in + 2));
    if (!obj) return 0;
    std::vector<uint32_t> out(room / 4 + 1);
    int32_t n = pack_import_from_json(def, obj, out.data(), room);
    // A count gives the same result, or the size that a short room lacked.
    const int32_t counted = pack_import_from_json(def, obj, nullptr, 0);
    if (n >= 0 ? counted != n : (n != PACK_ERR_ROOM && counted != n)) std::abort();
    if (n >= 0) {
        // Exactly the size returned is room enough.
        std::vector<uint32_t> exact(static_cast<size_t>(n) / 4 + 1);
        if (pack_import_from_json(def, obj, exact.data(), static_cast<uint32_t>(n)) != n) std::abort();
    }
    json_destroy(obj);
    if (n < 0) return 0;
    if (static_cast<uint32_t>(n) > room) std::abort();
    const auto *rec = reinterpret_cast<const uint8_t *>(out.data());
    if (!pack_kit::pointers_within(def, rec, rec, rec + n)) std::abort();
    const int32_t need = pack_export_as_json(def, 0, rec, nullptr, 0);
    if (need < 0) std::abort();
    std::vector<char> text(static_cast<size_t>(need) + 1);
    int32_t len = pack_export_as_json(def, 0, rec, text.data(), static_cast<uint32_t>(text.size()));
    if (len != need) std::abort();
    json_obj *again = json_decode(static_cast<uint32_t>(len), text.data());
    if (!again) std::abort();
    std::vector<uint32_t> back(static_cast<size_t>(n) / 4 + 64);
    int32_t m = pack_import_from_json(def, again, back.data(), static_cast<uint32_t>(back.size() * 4));
    json_destroy(again);
    std::string why;
    if (m < 0 || !pack_kit::equal(def, rec, back.data(), &why)) std::abort();
    return 0;
}
