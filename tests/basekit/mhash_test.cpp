/*
 * Exercises the mhash hash table with integer keys, length-string keys, prebuilt constant tables,
 * bad arguments and a damaged chain. The table is intrusive: an element carries its own link and
 * key, and mhash_init is given the byte offset of both, so an element must stay in place while it
 * is linked. Add and del answer 0 for success, -2 for a duplicate or absent element and -1 for a
 * refused call. Several tests hold a log_capture, which lets them check the messages of refused
 * calls.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "basekit.h"
#include "log_capture.h"
#include "mhash_const_table.h"

namespace {

// The bus's objects: linked through the third header word, keyed by the
// uint32_t handle at byte 36 (on this platform's layout of the header).
struct obj {
    char tag[4];
    uint32_t klass;
    void *hash_link;
    char pad[20];
    uint32_t handle;
    uint32_t value;
};
// The tests pass 8 and 36 to mhash_init as plain numbers, so a layout change must stop the build
// here rather than let the table read links and keys from the wrong bytes.
static_assert(offsetof(obj, hash_link) == 8 && offsetof(obj, handle) == 36);

struct type_def {
    type_def *hash_next;
    type_def *next;
    type_def *prev;
    len_str name;
    void *def;
};

// Random steps move objects in and out of the table while a std::map records what must be there.
// With 300 objects drawing from 400 keys, duplicates come up often, and 7 buckets keep the chains
// long.
TEST(Mhash, IntegerKeysAgainstAMap) {
    orvex_test::log_capture logs; // the refused duplicates
    mhash_table t;
    // Key size 0 without callbacks means a 4-byte integer key, as the key_size check shows.
    ASSERT_EQ(mhash_init(&t, nullptr, 0, 7, nullptr, nullptr, 8, 36, nullptr, nullptr), 0);
    EXPECT_EQ(t.head, &t.head_inner);
    EXPECT_EQ(t.head_inner.key_size, 4u);
    // Value-initialised, so tag[0] starts at 0, which this test reads as not in the table.
    std::vector<obj> pool(300);
    std::map<uint32_t, obj *> model;
    std::mt19937 rng(7);
    for (int step = 0; step < 3000; ++step) {
        obj &o = pool[rng() % pool.size()];
        uint32_t key = rng() % 400;
        if (o.tag[0] == 'o') { // in the table: remove it
            ASSERT_EQ(mhash_del(&t, &o), 0);
            model.erase(o.handle);
            o.tag[0] = 0;
        } else {
            // The key changes only while the object is unlinked; a linked one would stay in the
            // bucket of its old key.
            o.handle = key;
            int32_t r = mhash_add(&t, &o);
            ASSERT_EQ(r, model.count(key) ? -2 : 0) << key;
            if (r == 0) {
                model[key] = &o;
                o.tag[0] = 'o';
            }
        }
        ASSERT_EQ(t.head_inner.count, model.size());
        uint32_t probe = rng() % 400;
        auto it = model.find(probe);
        ASSERT_EQ(mhash_get(&t, &probe), it == model.end() ? nullptr : it->second) << probe;
    }
    std::vector<obj *> seen;
    // A lambda without captures converts to a plain function pointer, so the vector has to travel
    // through uninit_ctx.
    t.on_uninit = [](void *e, void *ctx) { static_cast<std::vector<obj *> *>(ctx)->push_back(static_cast<obj *>(e)); };
    t.uninit_ctx = &seen;
    ASSERT_EQ(mhash_uninit(&t), 0);
    EXPECT_EQ(seen.size(), model.size());
    for (obj *o : seen) EXPECT_EQ(o->hash_link, nullptr);
    EXPECT_EQ(mhash_get(&t, &pool[0].handle), nullptr); // uninit tables are refused
}

TEST(Mhash, DuplicateRefusedAndTableUnchanged) {
    orvex_test::log_capture logs;
    mhash_table t;
    // Filled with non-null pointers so that the check below proves the clearing; a leftover one
    // would be walked as an element.
    void *buckets[3] = {&t, &t, &t}; // caller-owned, cleared by init
    ASSERT_EQ(mhash_init(&t, buckets, 0, 3, nullptr, nullptr, 8, 36, nullptr, nullptr), 0);
    EXPECT_EQ(buckets[0], nullptr);
    obj a{}, b{};
    a.handle = b.handle = 42;
    ASSERT_EQ(mhash_add(&t, &a), 0);
    EXPECT_EQ(mhash_add(&t, &b), -2);
    EXPECT_TRUE(logs.has({"err: mhash_add(", "key already present"}));
    EXPECT_EQ(mhash_add(&t, &a), -2); // the same element twice
    EXPECT_EQ(t.head_inner.count, 1u);
    uint32_t k = 42;
    EXPECT_EQ(mhash_get(&t, &k), &a);
    EXPECT_EQ(mhash_del(&t, &b), -2); // equal key, other element
    EXPECT_EQ(mhash_del(&t, &a), 0);
    EXPECT_EQ(mhash_del(&t, &a), -2);
    EXPECT_EQ(mhash_uninit(&t), 0);
}

TEST(Mhash, SixtyFourBitKeys) {
    struct wide {
        void *link;
        uint64_t key;
    };
    mhash_table t;
    ASSERT_EQ(mhash_init(&t, nullptr, 8, 5, nullptr, nullptr, 0, 8, nullptr, nullptr), 0);
    // The keys are 1 and 4294967297, equal in their low 32 bits: comparing only those would refuse
    // hi as a duplicate.
    wide lo{nullptr, 1}, hi{nullptr, (uint64_t{1} << 32) | 1};
    ASSERT_EQ(mhash_add(&t, &lo), 0);
    ASSERT_EQ(mhash_add(&t, &hi), 0); // differ only above bit 31
    EXPECT_EQ(mhash_get(&t, &hi.key), &hi);
    EXPECT_EQ(mhash_get(&t, &lo.key), &lo);
    EXPECT_EQ(mhash_uninit(&t), 0);
}

TEST(Mhash, LenStringKeysAtAnOffset) {
    mhash_table t;
    ASSERT_EQ(mhash_init(&t, nullptr, 0, 31, hash_get_value_by_len_string, hash_compare_by_len_string,
                         offsetof(type_def, hash_next), offsetof(type_def, name), nullptr, nullptr),
              0);
    std::vector<std::string> names = {"msg_open", "msg_close", "a", "", "msg_open_ack"};
    std::vector<type_def> defs(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        // Each name points into the strings of names, which must stay unchanged while the table is
        // in use.
        defs[i].name = {static_cast<uint32_t>(names[i].size()), names[i].data()};
        ASSERT_EQ(mhash_add(&t, &defs[i]), 0) << names[i];
    }
    std::string copy = "msg_close"; // equal bytes elsewhere
    len_str key{static_cast<uint32_t>(copy.size()), copy.data()};
    EXPECT_EQ(mhash_get(&t, &key), &defs[1]);
    key.len = 3; // a prefix is another key
    EXPECT_EQ(mhash_get(&t, &key), nullptr);
    // Length 0 with a null pointer still matches the stored empty name, so the pointer plays no
    // part.
    len_str empty{0, nullptr};
    EXPECT_EQ(mhash_get(&t, &empty), &defs[3]);
    std::string other = "msg_open";
    type_def again{};
    again.name = {8, other.data()};
    EXPECT_EQ(mhash_add(&t, &again), -2);
    EXPECT_EQ(mhash_uninit(&t), 0);
}

TEST(Mhash, LenStringCallbacks) {
    len_str none{0, nullptr};
    // Exact values are pinned because the hash picks the bucket: elements laid out in advance
    // could no longer be found if it changed.
    EXPECT_EQ(hash_get_value_by_len_string(&none), 0x811c9dc5u);
    len_str a{1, const_cast<char *>("a")}, foobar{6, const_cast<char *>("foobar")};
    EXPECT_EQ(hash_get_value_by_len_string(&a), 0xe40c292cu);
    EXPECT_EQ(hash_get_value_by_len_string(&foobar), 0xbf9cf968u);
    struct cmp_case {
        len_str x, y;
        int32_t want;
    };
    // Equal leading bytes with lengths 2 and 3 differ, length 0 makes the pointers irrelevant, and
    // a null pointer with length 1 is unequal rather than read.
    const cmp_case cases[] = {
        {{3, const_cast<char *>("abc")}, {3, const_cast<char *>("abc")}, 0},
        {{3, const_cast<char *>("abc")}, {3, const_cast<char *>("abd")}, -1},
        {{2, const_cast<char *>("abc")}, {3, const_cast<char *>("abc")}, -1},
        {{0, nullptr}, {0, const_cast<char *>("x")}, 0},
        {{1, nullptr}, {1, const_cast<char *>("x")}, -1},
    };
    // Both orders want the same -1, so the callback tests equality and gives no sort order.
    for (const auto &c : cases) {
        EXPECT_EQ(hash_compare_by_len_string(&c.x, &c.y), c.want) << c.x.len << " " << c.y.len;
        EXPECT_EQ(hash_compare_by_len_string(&c.y, &c.x), c.want);
    }
    EXPECT_EQ(hash_compare_by_len_string(nullptr, &a), -1);
}

TEST(Mhash, ConstantTablesAsCAndCxxData) {
    orvex_test::log_capture logs;
    for (const mhash_table *t : {const_table_c(), const_table_cxx()}) {
        for (const char *name : {"alpha", "beta", "gamma", "delta", "epsilon", "eta"}) {
            len_str key{static_cast<uint32_t>(std::strlen(name)), const_cast<char *>(name)};
            auto *e = static_cast<const const_type_def *>(mhash_get(t, &key));
            ASSERT_NE(e, nullptr) << name;
            EXPECT_STREQ(e->name.data, name);
        }
        // Misses in an empty bucket, after a full chain, and in a one-element bucket.
        for (const char *name : {"zeta", "iota", "kappa"}) {
            len_str key{static_cast<uint32_t>(std::strlen(name)), const_cast<char *>(name)};
            EXPECT_EQ(mhash_get(t, &key), nullptr) << name;
        }
        // The writers refuse a constant table instead of writing read-only data.
        auto *w = const_cast<mhash_table *>(t);
        const_type_def extra{};
        EXPECT_EQ(mhash_add(w, &extra), -1);
        EXPECT_EQ(mhash_del(w, t->buckets[0]), -1);
        EXPECT_EQ(mhash_uninit(w), -1);
    }
    EXPECT_TRUE(logs.has({"err: mhash_add(", "constant table"}));
}

TEST(Mhash, BadArgumentsAndDamage) {
    orvex_test::log_capture logs;
    mhash_table t;
    struct bad_init {
        uint32_t key_size, buckets;
        mhash_get_value v;
        mhash_compare c;
    };
    // In turn: no buckets, a 2-byte key, and each callback without its partner.
    const bad_init cases[] = {{0, 0, nullptr, nullptr},
                              {2, 7, nullptr, nullptr},
                              {0, 7, hash_get_value_by_len_string, nullptr},
                              {0, 7, nullptr, hash_compare_by_len_string}};
    for (const auto &c : cases)
        EXPECT_EQ(mhash_init(&t, nullptr, c.key_size, c.buckets, c.v, c.c, 8, 36, nullptr, nullptr), -1);
    EXPECT_EQ(mhash_init(nullptr, nullptr, 0, 7, nullptr, nullptr, 8, 36, nullptr, nullptr), -1);
    EXPECT_TRUE(logs.has({"err: mhash_init(", "invalid param", "basekit/mhash:"}));

    // One bucket puts both elements in one chain, which the test can then tie into a loop by hand.
    ASSERT_EQ(mhash_init(&t, nullptr, 0, 1, nullptr, nullptr, 8, 36, nullptr, nullptr), 0);
    obj a{}, b{};
    a.handle = 1;
    b.handle = 2;
    ASSERT_EQ(mhash_add(&t, &a), 0);
    ASSERT_EQ(mhash_add(&t, &b), 0);
    uint32_t k = 3;
    EXPECT_EQ(mhash_get(nullptr, &k), nullptr);
    EXPECT_EQ(mhash_get(&t, nullptr), nullptr);
    // A cycle in a chain is reported, not followed for ever.
    a.hash_link = &b;
    // Key 3 matches neither element, so the walk circles between a and b without meeting a null
    // link; the count of 2 is what ends it.
    b.hash_link = &a;
    logs.clear();
    EXPECT_EQ(mhash_get(&t, &k), nullptr);
    EXPECT_TRUE(logs.has({"err: mhash_get(", "chain longer than count[2]"}));
    obj c{};
    c.handle = 3;
    // An add has to search the chain for a duplicate and meets the same loop, hence -1.
    EXPECT_EQ(mhash_add(&t, &c), -1);
    EXPECT_EQ(mhash_uninit(&t), 0);
    // A table copied elsewhere points at its original's head: refused.
    ASSERT_EQ(mhash_init(&t, nullptr, 0, 3, nullptr, nullptr, 8, 36, nullptr, nullptr), 0);
    mhash_table moved;
    // The copied head still holds the address of t.head_inner, not of moved.head_inner.
    std::memcpy(&moved, &t, sizeof t);
    EXPECT_EQ(mhash_add(&moved, &c), -1);
    EXPECT_EQ(mhash_uninit(&t), 0);
}

} // namespace
