// Messages of hostile bytes in a list (header, size field, cursor, data):
// the builders on them, both JSON conversions, and the data set's and the
// tree's decode. Never a crash or an access outside the message's block;
// every converted message is freed, so the list never keeps one.
//
// Input: u16 cursor offset, u16 builder destination offset, u8 builder
// length, then the message's bytes (header included).
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "basekit.h"
#include "msg_header.h"
#include "msg_pack.h"
#include "pack_fixture.h"
#include "postbus.h"

namespace {

struct quiet {
    quiet() {
        if (!getenv("FUZZ_LOG")) printf_ex_set_sink([](void *, const char *, size_t) {}, nullptr);
    }
} g_quiet;

mmq_list *list() {
    static mmq_list *l = mmq_list_create(nullptr, 0x100000, 4);
    return l;
}

uint16_t u16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }

void convert_and_free(mmq_list *l, void *m) {
    if (void *json = msg_create_json_pack_by_bin_pack(l, &pbt::tree_def, m)) {
        if (void *bin = msg_create_bin_pack_by_json_pack(l, &pbt::tree_def, json)) msg_destroy_pack(l, bin);
        msg_destroy_pack(l, json);
    }
    if (void *bin = msg_create_bin_pack_by_json_pack(l, &pbt::tree_def, m)) msg_destroy_pack(l, bin);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    mmq_list *l = list();
    if (!l || size < 5 + MSG_HEADER_MIN || size > 8192) return 0;
    const uint16_t cur = u16(data), dst = u16(data + 2);
    const uint8_t len = data[4];
    data += 5;
    size -= 5;
    void *m = mmq_alloc(l, uint32_t(size), "fuzz", 0);
    if (!m) abort();
    memcpy(m, data, size);
    auto *h = static_cast<msg_header *>(m);
    const uintptr_t base = reinterpret_cast<uintptr_t>(m);
    // The builders trust a size field their own creation wrote: at most the block.
    if (h->size > size) h->size = uint32_t(size);
    // A hostile cursor near the message, so that the builders' checks are reached.
    msg__cursor_set(m, base + cur % (size + 64));

    char text[256];
    memset(text, 'x', sizeof text);
    const len_str s{len, text};
    const len_str four[4] = {s, {0, nullptr}, {uint32_t(len / 2), text}, s};
    unsigned char *d = static_cast<unsigned char *>(m) + dst % (size + 64);
    msg_alloc(m, len);
    msg_save_bytes(m, &s, d);
    msg_save_lenstr(m, &s, d);
    msg_save_lenstr_array(m, d + 4, d, four, len % 5);
    pbt::leaf lf[3]{};
    for (pbt::leaf &x : lf) pack_slot_set(&x.name, len, text);
    msg_save_pack(m, &pbt::leaf_def, d, &lf[0]);
    msg_save_pack_array(m, &pbt::leaf_def, d + 4, d, lf, len % 4);
    msg_save_serial_pack(m, &pbt::leaf_def, d, &lf[0], len & 1);

    // The bytes again, now read as a received message.
    memcpy(m, data, size);
    convert_and_free(l, m);
    memcpy(m, data, size);
    const uint32_t hs = h->form & MSG_FORM_SIZE_MASK;
    if (hs >= MSG_HEADER_MIN && h->size > hs && h->size <= size) {
        const uint64_t b = msg__header_data_addr(h);
        pack_decode(&pack_type_ds_set, static_cast<unsigned char *>(m) + hs, h->size - hs, 0, 1, uint32_t(b),
                    uint32_t(b >> 32));
    }
    msg_save_finish(m);
    mmq_free(l, m);
    mmq_info info{};
    if (mmq_query(l, &info) != 0 || info.float_msg_counts != 0) abort();
    return 0;
}
