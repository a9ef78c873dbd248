// Intrusive chained hash tables over caller-owned elements.
#include <cstdlib>
#include <cstring>

#include "basekit.h"
#include "bk_log.h"

namespace {

// Keeps caller-owned elements in singly linked bucket chains whose links and keys lie inside the
// elements, at byte offsets given to mhash_init. Adding and deleting go through find_element,
// which checks the table and walks one chain with find; mhash_get does the same for read-only use
// and also accepts constant tables. The element count doubles as the bound that exposes a cyclic
// chain, so it has to change together with the links. No lock is taken here, so callers that share
// a table must serialize their access themselves.
basekit__log_src g_log{"lib.orvex.basekit.mhash", BASEKIT__SRC("mhash")};

#define MHASH__ERR(fmt, ...) BASEKIT__ERR(g_log, "[%s] err: " fmt " %s:%d\r\n", BASEKIT__NOW(), __VA_ARGS__)

// Bits of mhash_table.flags; constant tables carry none of them.
constexpr uint32_t k_runtime = 1u;      // made by mhash_init: writable
// mhash_uninit frees the bucket array only when this bit is set; an array passed in by the caller
// stays the caller's.
constexpr uint32_t k_own_buckets = 2u;  // buckets allocated by mhash_init

const char k_table_tag[8] = {'h', 'a', 's', 'h', ' ', ' ', ' ', ' '};
const char k_head_tag[8] = {'h', 's', 'h', 'd', ' ', ' ', ' ', ' '};

bool mhash__valid(const mhash_table *t) {
    if (!t || std::memcmp(t->tag, k_table_tag, 4) != 0) return false;
    const mhash_table_head *h = t->head;
    // A copied table would still point at its original's head.
    if (h != &t->head_inner || std::memcmp(h->tag, k_head_tag, 4) != 0) return false;
    if (!t->buckets || h->bucket_count == 0) return false;
    // The negations turn both pointers into booleans: a table has either both callbacks or
    // neither. One alone would leave hashing and comparing on different ideas of the key.
    if (!t->get_value != !t->compare) return false;
    // Without callbacks the key is an integer of 4 or 8 bytes; a size of 0 is read as 4 by
    // int_key.
    if (!t->get_value && h->key_size != 0 && h->key_size != 4 && h->key_size != 8) return false;
    return true;
}

bool mhash__writable(const mhash_table *t) { return mhash__valid(t) && (t->flags & k_runtime); }

const void *key_of(const mhash_table *t, const void *element) {
    return static_cast<const char *>(element) + t->head->key_offset;
}

uint64_t int_key(const mhash_table *t, const void *key) {
    if (t->head->key_size == 8) {
        uint64_t v;
        // Copied bytewise because the key sits at an offset chosen by the caller and need not be
        // aligned for its type.
        std::memcpy(&v, key, sizeof v);
        return v;
    }
    uint32_t v;
    std::memcpy(&v, key, sizeof v);
    return v;
}

unsigned long bucket_of(const mhash_table *t, const void *key) {
    if (t->get_value) return t->get_value(key) % t->head->bucket_count;
    // The full 64 bits enter the modulo. With 10 buckets, the 8-byte key 4294967301 lands in
    // bucket 1, while its low half alone, 5, would give bucket 5.
    uint64_t v = int_key(t, key);
    return static_cast<unsigned long>(v % t->head->bucket_count);
}

bool keys_equal(const mhash_table *t, const void *in_element, const void *key) {
    // The key stored in the element comes first and the searched key second; only a result of 0
    // counts as equal, so the callback need not define an order.
    if (t->compare) return t->compare(in_element, key) == 0;
    return int_key(t, in_element) == int_key(t, key);
}

// Links are read and written bytewise: link_offset comes from the caller.
void *link_of(const mhash_table *t, const void *element) {
    void *next;
    std::memcpy(&next, static_cast<const char *>(element) + t->head->link_offset, sizeof next);
    return next;
}

void set_link(const mhash_table *t, void *element, void *next) {
    std::memcpy(static_cast<char *>(element) + t->head->link_offset, &next, sizeof next);
}

// Where a chain walk found key: the element (or null) and the slot that
// points at it (a bucket, or the element before it).
struct position {
    void *element = nullptr;
    void *prev = nullptr; // null: the element is the bucket's first
    unsigned long bucket = 0;
    bool damaged = false;
};

position find(const mhash_table *t, const void *key, const void *identity) {
    position p;
    p.bucket = bucket_of(t, key);
    unsigned long steps = 0;
    // With a count of 3, a fourth element in one chain ends the walk as damaged. Lookups therefore
    // stop even on a looped chain.
    for (void *e = t->buckets[p.bucket]; e; e = link_of(t, e)) {
        // A chain longer than the whole table is a cycle.
        if (++steps > t->head->count) {
            p.damaged = true;
            return p;
        }
        // With an identity the match is by address, so another element with an equal key is passed
        // over; without one the keys decide.
        if (identity ? e == identity : keys_equal(t, key_of(t, e), key)) {
            p.element = e;
            return p;
        }
        p.prev = e;
    }
    return p;
}

// The writers' common start: a writable table, an element, a sound chain.
bool find_element(const char *fn, mhash_table *table, void *element, const void *identity, position &p) {
    if (!mhash__writable(table) || !element) {
        MHASH__ERR("%s(table[%p], element[%p]) invalid param or constant table.", fn,
                   static_cast<void *>(table), element);
        return false;
    }
    // The bucket comes from the key the element holds now. Changing the key of an element in the
    // table would send a later mhash_del to the wrong chain.
    p = find(table, key_of(table, element), identity);
    if (p.damaged) {
        MHASH__ERR("%s(table[%p], element[%p]) failed with a chain longer than count[%lu].", fn,
                   static_cast<void *>(table), element, table->head->count);
        return false;
    }
    return true;
}

} // namespace

extern "C" int32_t mhash_init(mhash_table *table, void **buckets, uint32_t key_size,
                              uint32_t bucket_count, mhash_get_value get_value,
                              mhash_compare compare, uint32_t link_offset, uint32_t key_offset,
                              mhash_visit on_uninit, void *uninit_ctx) {
    // The same key rule that mhash__valid applies, so a table accepted here does not fail that
    // check later.
    bool bad_key = !get_value != !compare || (!get_value && key_size != 0 && key_size != 4 && key_size != 8);
    if (!table || bucket_count == 0 || bad_key) {
        MHASH__ERR("mhash_init(table[%p], buckets[%p], key_size[%u], bucket_count[%u], get_value[%p], "
                   "compare[%p], link_offset[%u], key_offset[%u]) invalid param.",
                   static_cast<void *>(table), static_cast<void *>(buckets), key_size, bucket_count,
                   reinterpret_cast<void *>(get_value), reinterpret_cast<void *>(compare), link_offset,
                   key_offset);
        return -1;
    }
    uint32_t flags = k_runtime;
    if (buckets) {
        // The caller's array must have room for bucket_count pointers, and whatever it held is
        // lost.
        std::memset(buckets, 0, sizeof(void *) * bucket_count);
    } else {
        buckets = static_cast<void **>(std::calloc(bucket_count, sizeof(void *)));
        if (!buckets) {
            MHASH__ERR("mhash_init(table[%p], bucket_count[%u]) failed when calloc(%zu).",
                       static_cast<void *>(table), bucket_count, sizeof(void *) * bucket_count);
            return -2;
        }
        flags |= k_own_buckets;
    }
    std::memset(table, 0, sizeof *table);
    std::memcpy(table->tag, k_table_tag, sizeof table->tag);
    // The pointer leads into the table itself, so the table has to stay at this address for as
    // long as it is used.
    table->head = &table->head_inner;
    table->buckets = buckets;
    table->flags = flags;
    table->get_value = get_value;
    table->compare = compare;
    table->on_uninit = on_uninit;
    table->uninit_ctx = uninit_ctx;
    mhash_table_head &h = table->head_inner;
    std::memcpy(h.tag, k_head_tag, sizeof h.tag);
    // With callbacks the size is unused and stored as 0; otherwise a 0 from the caller becomes the
    // 4-byte default.
    h.key_size = get_value ? 0 : (key_size ? key_size : 4);
    h.key_offset = key_offset;
    h.link_offset = link_offset;
    h.bucket_count = bucket_count;
    h.count = 0;
    return 0;
}

extern "C" int32_t mhash_add(mhash_table *table, void *element) {
    position p;
    if (!find_element("mhash_add", table, element, nullptr, p)) return -1;
    // Adding the same element twice also ends here, because the walk finds its own key.
    if (p.element) {
        MHASH__ERR("mhash_add(table[%p], element[%p]) key already present in element[%p].",
                   static_cast<void *>(table), element, p.element);
        return -2;
    }
    // The new element becomes the first of its bucket. Its link is set before the bucket points at
    // it, since the old first element would otherwise be lost.
    set_link(table, element, table->buckets[p.bucket]);
    table->buckets[p.bucket] = element;
    ++table->head->count;
    return 0;
}

extern "C" void *mhash_get(const mhash_table *table, const void *key) {
    if (!mhash__valid(table) || !key) {
        MHASH__ERR("mhash_get(table[%p], key[%p]) invalid param.", static_cast<const void *>(table), key);
        return nullptr;
    }
    position p = find(table, key, nullptr);
    if (p.damaged) {
        MHASH__ERR("mhash_get(table[%p], key[%p]) failed with a chain longer than count[%lu].",
                   static_cast<const void *>(table), key, table->head->count);
        return nullptr;
    }
    return p.element;
}

extern "C" int32_t mhash_del(mhash_table *table, void *element) {
    position p;
    if (!find_element("mhash_del", table, element, element, p)) return -1;
    if (!p.element) {
        MHASH__ERR("mhash_del(table[%p], element[%p]) not in the table.", static_cast<void *>(table), element);
        return -2;
    }
    // Read before the link is cleared below, as it is the only reference to the rest of the chain.
    void *next = link_of(table, element);
    if (p.prev)
        set_link(table, p.prev, next);
    else
        table->buckets[p.bucket] = next;
    set_link(table, element, nullptr);
    --table->head->count;
    return 0;
}

extern "C" int32_t mhash_uninit(mhash_table *table) {
    if (!mhash__writable(table)) {
        MHASH__ERR("mhash_uninit(table[%p]) invalid param or constant table.", static_cast<void *>(table));
        return -1;
    }
    mhash_table_head *h = table->head;
    unsigned long left = h->count;
    for (unsigned long b = 0; b < h->bucket_count; ++b) {
        void *e = table->buckets[b];
        table->buckets[b] = nullptr;
        // The count bounds the walk: a cycle is left behind, not followed.
        while (e && left) {
            // The successor is saved and the link cleared before the callback runs, so on_uninit
            // may free the element.
            void *next = link_of(table, e);
            set_link(table, e, nullptr);
            --left;
            if (table->on_uninit) table->on_uninit(e, table->uninit_ctx);
            e = next;
        }
    }
    if (table->flags & k_own_buckets) std::free(table->buckets);
    table->buckets = nullptr;
    table->flags = 0;
    h->count = 0;
    // With both tags wiped, mhash__valid refuses the table until mhash_init sets it up again.
    std::memset(h->tag, 0, sizeof h->tag);
    std::memset(table->tag, 0, sizeof table->tag);
    return 0;
}

extern "C" uint32_t hash_get_value_by_len_string(const void *key) {
    const auto *s = static_cast<const len_str *>(key);
    uint32_t h = 2166136261u;
    // A null string and one without data hash to the starting value, the same as a string of
    // length 0.
    if (!s || !s->data) return h;
    for (uint32_t i = 0; i < s->len; ++i) {
        // The unsigned cast keeps bytes from 0x80 up from being sign-extended: as a signed char,
        // 0x80 would flip the upper 24 bits too. The multiply wraps modulo 2^32.
        h ^= static_cast<unsigned char>(s->data[i]);
        h *= 16777619u;
    }
    return h;
}

extern "C" int32_t hash_compare_by_len_string(const void *a, const void *b) {
    const auto *x = static_cast<const len_str *>(a);
    const auto *y = static_cast<const len_str *>(b);
    // The result only tells equal from unequal: -1 stands for any difference, so it is of no use
    // for sorting.
    if (!x || !y || x->len != y->len) return -1;
    // Two empty strings are equal whatever their data pointers are, and memcmp is not given a null
    // pointer.
    if (x->len == 0) return 0;
    if (!x->data || !y->data) return -1;
    return std::memcmp(x->data, y->data, x->len) == 0 ? 0 : -1;
}
