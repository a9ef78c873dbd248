// Data-set messages: a set header, a table of keyed items and the items'
// keys and serial forms, in one "ds_set" message; and the defs receivers
// decode it with.
#include <cstddef>
#include <cstring>

#include "msg_entry.h"
#include "msg_pack.h"

// Packs a list of keys, with an optional record for each, into one message laid out as a set
// header, an item table and the bytes the items refer to. The builder runs twice over the input:
// the first pass checks the keys and adds up the size, the second copies the keys and encodes the
// records into a message created at that size. The field tables describe the same two structs to
// receivers by offset, so structs and tables must change together.
PACK_RECORD_AS(pack_type_ds_set_item, "ds_set_item", MSG_DS_SET_ITEM_MAGIC, sizeof(msg_ds_item),
               PACK_FIELD(dps_flag, uint32, offsetof(msg_ds_item, dps_flag), "item flag"),
               PACK_FIELD(key, bytes, offsetof(msg_ds_item, key_len), "key"),
               PACK_FIELD(data, bytes, offsetof(msg_ds_item, data_len), "serial form of the item's record"));

PACK_RECORD_AS(pack_type_ds_set, "ds_set", MSG_DS_SET_MAGIC, sizeof(msg_ds_set),
               PACK_FIELD(set_flag, uint32, offsetof(msg_ds_set, set_flag), "set flag"),
               PACK_FIELD_RECORD_ARRAY(items, pack_type_ds_set_item, offsetof(msg_ds_set, counts), 1,
                                       UINT32_MAX, "items"));

// Receivers read these structs by offset, so a build in which padding or a new member moves them
// stops here.
static_assert(sizeof(msg_ds_set) == 16 && sizeof(msg_ds_item) == 28);
static_assert(offsetof(msg_ds_item, data_len) == 16);

extern "C" POSTBUS_API void *msg_create_serial_pack_ds_set(mmq_list *list, const pack_def *def, uint32_t counts,
                                                           const len_str *keys, const void *const *datas,
                                                           uint32_t set_flag, uint32_t dps_flag,
                                                           uint32_t serial_pack_flag) try {
    auto line = [&](const std::string &why) {
        MSG__PACK_ERR("msg_create_serial_pack_ds_set(mqlst[%p], %s, counts[%ld], keys[%p], datas[%p], "
                      "set_flag[%08lx], dps_flag[%08lx], serial_pack_flag[%08lx]) %s.",
                      static_cast<void *>(list), msg__def_text(def).c_str(), (long)counts,
                      static_cast<const void *>(keys), static_cast<const void *>(datas), (unsigned long)set_flag,
                      (unsigned long)dps_flag, (unsigned long)serial_pack_flag, why.c_str());
    };
    if (!list || !def || counts == 0 || !keys) {
        line("invalid param");
        return nullptr;
    }
    // The sum in 64 bits: every part with its padding to 4.
    uint64_t size = uint64_t(counts) * sizeof(msg_ds_item) + sizeof(msg_ds_set);
    // Two items with keys of 5 and 0 bytes and no datas come to 16 + 2 * 28 = 72, then 5 + 4 and 0
    // + 4, so 85 bytes.
    for (uint32_t i = 0; i < counts; ++i) {
        // A key of length 0 needs no pointer and is packed as an empty key; a length without bytes
        // is refused before a message exists.
        if (keys[i].len && !keys[i].data) {
            line("invalid param");
            return nullptr;
        }
        size += uint64_t(keys[i].len) + 4;
        if (datas && datas[i]) {
            const int32_t n = pack_serial_get_size(def, datas[i], serial_pack_flag);
            if (n < 0) {
                line("failed when pack_serial_encode(datas[" + std::to_string(i) + "])");
                return nullptr;
            }
            size += uint64_t(n) + 4;
        }
    }
    void *msg = msg__create(list, "ds_set", 6, MSG_DS_SET_MAGIC, size, MSG__PACK_FILE, __LINE__);
    if (!msg) return nullptr;
    msg__build b(msg);
    auto *set = static_cast<msg_ds_set *>(msg__alloc(b, sizeof(msg_ds_set)));
    auto *items = set ? static_cast<msg_ds_item *>(msg__alloc(b, uint64_t(counts) * sizeof(msg_ds_item))) : nullptr;
    // items is null when either the header or the table could not be taken, so one test covers
    // both.
    if (!items) {
        line("failed when create msg");
        mmq_free(list, msg);
        return nullptr;
    }
    for (uint32_t i = 0; i < counts; ++i) {
        msg_ds_item *it = &items[i];
        if (!msg__save_str(b, &keys[i], &it->key_len, false)) {
            line("failed when save key[" + std::to_string(i) + "][" + std::to_string(keys[i].len) + "B]");
            mmq_free(list, msg);
            return nullptr;
        }
        it->dps_flag = dps_flag;
        // Cleared first, so an item without a record still carries an empty data slot.
        pack_slot_set(&it->data_len, 0, nullptr);
        if (datas && datas[i] && msg__save_serial(b, def, datas[i], serial_pack_flag, &it->data_len) <= 0) {
            line("failed when pack_serial_encode(datas[" + std::to_string(i) + "])");
            mmq_free(list, msg);
            return nullptr;
        }
    }
    set->set_flag = set_flag;
    pack_slot_set(&set->counts, counts, items);
    return msg;
} MSG__CATCH(nullptr)
