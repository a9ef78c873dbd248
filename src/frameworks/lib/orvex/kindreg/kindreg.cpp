// The class table: creation and destruction, registration of types,
// classes and events, and the lookups the dispatcher makes.
#include <cstdlib>
#include <cstring>

#include "kindreg_internal.h"

namespace {

// Keeps a table of types, classes and events, and turns a type name, with or without a class, into
// the handler to call. Types and classes are entered first, then each class's events;
// kindreg_get_event reads the result through two hashes, one keyed by type name, the other by
// class index plus type name. Rings hang off the table and its classes and own the entries, while
// the hashes link the same entries through fields inside them, so adding and undoing must keep
// ring, count and hash in step. No function here locks the table.
const char k_src[] = "src/frameworks/lib/orvex/kindreg/kindreg";
// The tags are four bare characters without a terminating NUL, so they are compared with memcmp
// over 4 bytes and printed with a precision of 4.
const char k_table_tag[4] = {'t', 'r', 'c', 't'};
const char k_class_tag[4] = {'t', 'r', 'c', 'l'};
constexpr char k_default_suffix[] = "_default";
// sizeof counts the terminating NUL; taking 1 off leaves 8, the length of "_default".
constexpr uint32_t k_default_suffix_len = sizeof k_default_suffix - 1;

// Null means std::calloc. Blocks from a hook are released with std::free like the others, so a
// hook has to return memory that free accepts.
kindreg__alloc_fn g_alloc = nullptr;

// Valid only after kindreg__valid_rt has accepted the table: the cast relies on the public table
// lying at the start of the larger block that also holds the two hashes.
kindreg__rt_table *rt_of(kindreg_table *tbl) { return reinterpret_cast<kindreg__rt_table *>(tbl); }

// The length test comes first so that the subtraction cannot wrap below the start of name. It asks
// for more than 9 bytes, so at least two must precede the suffix: "ab_default" (10) passes,
// "a_default" (9) does not.
bool is_default_name(uint32_t len, const char *name) {
    return len > k_default_suffix_len + 1 &&
           std::memcmp(name + len - k_default_suffix_len, k_default_suffix, k_default_suffix_len) == 0;
}

// A def can be a key only with a name whose bytes are there.
bool def_usable(const pack_def *d) { return d && d->name.len > 0 && d->name.data; }

const char *class_name(const kindreg *c) { return c && c->name.data ? c->name.data : ""; }

// Adds an event to base's list and the events hash: cls is its class
// field (null for the create event of base), handler what it names.
int32_t reg_event(kindreg *base, kindreg *cls, const pack_def *def, void *handler) {
#define REG_EVENT_ERR(fmt, ...)                                                                      \
    KINDREG__ERR(k_src, "kindreg__reg_event(base_class[%p{%s}], def[%p{%.*s:%08x}], on_event[%p]) " fmt, \
                 static_cast<void *>(base), class_name(base), KINDREG__DEF(def), handler __VA_OPT__(, ) __VA_ARGS__)
    auto *ev = static_cast<kindreg_event *>(kindreg__calloc(sizeof(kindreg_event)));
    if (!ev) {
        REG_EVENT_ERR("failed when malloc(%d) event.", static_cast<int>(sizeof(kindreg_event)));
        return -3;
    }
    // The class field is half of the hash key. A create event leaves it null, which hashes and
    // compares as index 0, so create events of all classes in a table share one name space and a
    // type can create at most one class.
    ev->link.cls = cls;
    // Copies the length and the pointer, not the bytes: the def and its name must outlive the
    // table.
    ev->name = def->name;
    ev->def = def;
    ev->handler = handler;
    mhash_table *events = base->link.table->events_hash;
    // The filled event serves as its own search key, which is why it is allocated before the
    // duplicate test and freed again when the pair of class and name is taken.
    if (mhash_get(events, ev)) {
        std::free(ev);
        REG_EVENT_ERR("event exist.");
        return -4;
    }
    kindreg__ring_append(base->events.list, ev);
    ++base->events.count;
    // The ring already holds the event here, so a failed add has to take it out and lower the
    // count before the free; otherwise free_class would later meet a dangling entry.
    if (mhash_add(events, ev) != 0) {
        kindreg__ring_unlink(base->events.list, ev);
        --base->events.count;
        std::free(ev);
        REG_EVENT_ERR("failed when hash_ex_add().");
        return -5;
    }
    return 0;
#undef REG_EVENT_ERR
}

void free_class(kindreg *cls) {
    // Unlinking takes the head off and moves the list on, while count stays as it was and only
    // bounds the loop. The events must already be out of the hash, or it would keep pointers to
    // freed entries.
    for (uint32_t i = 0; i < cls->events.count && cls->events.list; ++i) {
        kindreg_event *ev = cls->events.list;
        kindreg__ring_unlink(cls->events.list, ev);
        std::free(ev);
    }
    // The name goes with this free, since kindreg_reg places its copy in the same block behind the
    // struct.
    std::free(cls);
}

} // namespace

kindreg__log_src kindreg__log;

bool kindreg__log_on(int32_t need) {
    // Registers the level on first use. If the registration throws, call_once leaves the flag
    // unset, so the next call tries again.
    std::call_once(kindreg__log.once, [] { printf_ex_init("lib.orvex.kindreg", &kindreg__log.level); });
    return printf_ex_level(&kindreg__log.level) >= need;
}

// Being noexcept, it can report from a handler: an exception from the level check is swallowed and
// the line is then printed regardless of level.
void kindreg__entry_failed(const char *entry, orvex_entry::source at, int line, const char *why) noexcept {
    try {
        if (!kindreg__log_on(1)) return;
    } catch (...) {
        // registration itself failed: the level it starts with
    }
    printf_ex("[%s] err: %s() failed with %s. %.*s:%d\r\n", mtime2s(nullptr, nullptr), entry, why, at.len,
              at.text, line);
}

void kindreg__set_alloc(kindreg__alloc_fn fn) { g_alloc = fn; }

void *kindreg__calloc(size_t size) {
    if (g_alloc) {
        void *p = g_alloc(size);
        // Callers count on zeroed memory for empty rings, zero counts, a null on_default and the
        // NUL after a class name, so a hook's block is cleared to match calloc.
        if (p) std::memset(p, 0, size);
        return p;
    }
    return std::calloc(1, size);
}

bool kindreg__valid(const kindreg_table *tbl) {
    // The recorded sizes catch a table laid out by code built with other struct definitions. The
    // dynamic field is not looked at, so lookups also accept a table that registration and
    // destruction refuse.
    return tbl && std::memcmp(tbl->tag, k_table_tag, 4) == 0 && tbl->table_size == sizeof(kindreg_table) &&
           tbl->class_size == sizeof(kindreg) && tbl->type_defs_hash && tbl->events_hash;
}

bool kindreg__valid_rt(const kindreg_table *tbl) {
    if (!kindreg__valid(tbl) || tbl->dynamic != 1) return false;
    const auto *rt = reinterpret_cast<const kindreg__rt_table *>(tbl);
    // Both hash pointers must lead into the table's own block. This is what entitles the callers
    // to change the table, and kindreg_table_destroy to free it as one block.
    return tbl->type_defs_hash == &rt->type_defs && tbl->events_hash == &rt->events;
}

bool kindreg__is_class(const kindreg *cls) { return cls && std::memcmp(cls->tag, k_class_tag, 4) == 0; }

extern "C" kindreg_table *kindreg_table_create(void) try {
    auto *rt = static_cast<kindreg__rt_table *>(kindreg__calloc(sizeof(kindreg__rt_table)));
    if (!rt) {
        KINDREG__ERR(k_src, "trans_class_table_create(%s) failed when malloc(%ld) %s", "void",
                     static_cast<long>(sizeof(kindreg__rt_table)), "trans-table");
        return nullptr;
    }
    // Here the key is the name field inside the entry, so lookups pass a pointer to a len_str. The
    // events hash below uses offset 0, the whole event, because its key spans the class and the
    // name.
    if (mhash_init(&rt->type_defs, nullptr, 0, kindreg__type_defs_buckets, &hash_get_value_by_len_string,
                   &hash_compare_by_len_string, offsetof(kindreg_type_def, hash_next),
                   offsetof(kindreg_type_def, name), nullptr, nullptr) != 0) {
        std::free(rt);
        KINDREG__ERR(k_src, "trans_class_table_create(%s) failed when hash_ex_init(%s).", "void", "type_defs_tbl");
        return nullptr;
    }
    if (mhash_init(&rt->events, nullptr, 0, kindreg__events_buckets, &kindreg_event_hash_get_value,
                   &kindreg_event_hash_comp, offsetof(kindreg_event, hash_next), 0, nullptr, nullptr) != 0) {
        // The first hash is already set up at this point, so it is taken down before the block
        // that contains it is freed.
        mhash_uninit(&rt->type_defs);
        std::free(rt);
        KINDREG__ERR(k_src, "trans_class_table_create(%s) failed when hash_ex_init(%s).", "void", "events_tbl");
        return nullptr;
    }
    kindreg_table &t = rt->t;
    std::memcpy(t.tag, k_table_tag, 4);
    t.table_size = sizeof(kindreg_table);
    t.class_size = sizeof(kindreg);
    t.dynamic = 1;
    t.type_defs_hash = &rt->type_defs;
    t.events_hash = &rt->events;
    return &t;
} KINDREG__CATCH(nullptr)

extern "C" int32_t kindreg_table_destroy(kindreg_table *tbl) try {
    if (!kindreg__valid_rt(tbl)) {
        KINDREG__ERR(k_src, "trans_destroy_table(tbl[%p]) failed with invalid param.", static_cast<void *>(tbl));
        return -1;
    }
    kindreg__rt_table *rt = rt_of(tbl);
    // The hashes go first because their links sit inside the entries freed below. Classes free
    // their own events through free_class; the defs themselves belong to the caller and are left
    // alone.
    mhash_uninit(&rt->events);
    mhash_uninit(&rt->type_defs);
    for (uint32_t i = 0; i < tbl->classes.count && tbl->classes.list; ++i) {
        kindreg *cls = tbl->classes.list;
        kindreg__ring_unlink(tbl->classes.list, cls);
        free_class(cls);
    }
    for (uint32_t i = 0; i < tbl->type_defs.count && tbl->type_defs.list; ++i) {
        kindreg_type_def *e = tbl->type_defs.list;
        kindreg__ring_unlink(tbl->type_defs.list, e);
        std::free(e);
    }
    std::memset(tbl->tag, 0, sizeof tbl->tag);
    std::free(rt);
    return 0;
} KINDREG__CATCH(-1)

extern "C" int32_t kindreg_table_check_ex(const kindreg_table *tbl, uint32_t table_size, uint32_t class_size) try {
    // Three views of each struct size must agree: this library's, the caller's and the one stored
    // in the table. Unlike kindreg__valid it does not ask for the hashes.
    if (tbl && std::memcmp(tbl->tag, k_table_tag, 4) == 0 && tbl->table_size == sizeof(kindreg_table) &&
        tbl->class_size == sizeof(kindreg) && table_size == sizeof(kindreg_table) && class_size == sizeof(kindreg))
        return 0;
    if (kindreg__log_on(1))
        printf_ex("err: kindreg_table_check_ex() tbl[%p{magic[%4.4s]}] tbl.size[%ld:%ld:%ld] "
                  "ttans_class.size[%ld:%ld:%ld]. %s:%d\r\n",
                  static_cast<const void *>(tbl), tbl ? tbl->tag : "", static_cast<long>(sizeof(kindreg_table)),
                  static_cast<long>(table_size), static_cast<long>(tbl ? tbl->table_size : 0),
                  static_cast<long>(sizeof(kindreg)), static_cast<long>(class_size),
                  static_cast<long>(tbl ? tbl->class_size : 0), k_src, __LINE__);
    return -1;
} KINDREG__CATCH(-1)

extern "C" int32_t kindreg_reg_types(kindreg_table *tbl, uint32_t counts, const pack_def *const *defs) try {
#define REG_TYPES_ERR(fmt, ...)                                                                   \
    KINDREG__ERR(k_src, "kindreg_table(tbl[%p], counts[%ld], defs[%p]) " fmt, static_cast<void *>(tbl), \
                 static_cast<long>(counts), static_cast<const void *>(defs) __VA_OPT__(, ) __VA_ARGS__)
    bool bad = !kindreg__valid_rt(tbl) || counts == 0 || !defs;
    // Every def is checked first, so bad arguments enter nothing.
    for (uint32_t i = 0; !bad && i < counts; ++i)
        bad = !defs[i] || (defs[i]->name.len > 0 && !defs[i]->name.data);
    if (bad) {
        REG_TYPES_ERR("invalid param.");
        return -1;
    }
    int32_t result = 0;
    mhash_table *hash = tbl->type_defs_hash;
    // A failing def does not stop the loop: the rest are still entered and the result becomes -2.
    // Given defs A, A, B with no other failure, A and B are entered, the second A is logged, and
    // the result is 0.
    for (uint32_t i = 0; i < counts; ++i) {
        const pack_def *def = defs[i];
        auto *e = static_cast<kindreg_type_def *>(kindreg__calloc(sizeof(kindreg_type_def)));
        if (!e) {
            REG_TYPES_ERR("failed when %s() at def[%p{%.*s:%08x}].", "malloc", KINDREG__DEF(def));
            result = -2;
            continue;
        }
        e->name = def->name;
        e->def = def;
        // A duplicate is refused without counting as a failure.
        bool duplicate = mhash_get(hash, &e->name) != nullptr;
        if (duplicate || mhash_add(hash, e) != 0) {
            REG_TYPES_ERR("failed when %s() at def[%p{%.*s:%08x}].", "hash_ex_add", KINDREG__DEF(def));
            std::free(e);
            if (!duplicate) result = -2;
            continue;
        }
        // Appended only once the hash has taken the entry, so the failure path above needs nothing
        // but the free.
        kindreg__ring_append(tbl->type_defs.list, e);
        ++tbl->type_defs.count;
    }
    return result;
#undef REG_TYPES_ERR
} KINDREG__CATCH(-2)

extern "C" kindreg *kindreg_reg(kindreg_table *tbl, uint32_t name_len, const char *name, const pack_def *create_def,
                                kindreg_on_event on_create, kindreg_on_event on_destroy, uint32_t user_data_size) try {
#define REG_ERR(fmt, ...)                                                                                  \
    KINDREG__ERR(k_src,                                                                                    \
                 "kindreg_reg(tbl[%p], name_len[%ld], name[%.*s], create_def[%p{%.*s:%08x}], on_create[%p], " \
                 "on_destroy[%p], user_data_size[%ld]) " fmt,                                              \
                 static_cast<void *>(tbl), static_cast<long>(name_len), name ? static_cast<int>(name_len) : 0, \
                 name ? name : "", KINDREG__DEF(create_def), reinterpret_cast<void *>(on_create),          \
                 reinterpret_cast<void *>(on_destroy), static_cast<long>(user_data_size) __VA_OPT__(, ) __VA_ARGS__)
    if (!kindreg__valid_rt(tbl) || name_len == 0 || !name || !on_create || (create_def && !def_usable(create_def))) {
        REG_ERR("invalid param.");
        return nullptr;
    }
    // Without a create_def the class becomes the table's fallback for creation. It needs a name
    // with the default suffix, and a table takes just one such class.
    if (!create_def) {
        if (!is_default_name(name_len, name)) {
            REG_ERR("invalid param trans's name or missing def-type? NULL def-type for default trans just allow "
                    "name like[xxx_default].");
            return nullptr;
        }
        if (tbl->classes.default_class) {
            REG_ERR("already exist a default class[%s].", class_name(tbl->classes.default_class));
            return nullptr;
        }
    }
    // One block holds the struct, the name and its NUL, so the caller's name may go away after the
    // call. Widening to size_t before adding keeps a large name_len from wrapping in 32 bits where
    // size_t is wider.
    size_t size = sizeof(kindreg) + static_cast<size_t>(name_len) + 1;
    auto *cls = static_cast<kindreg *>(kindreg__calloc(size));
    if (!cls) {
        REG_ERR("failed when malloc(%ld) trans-class.", static_cast<long>(size));
        return nullptr;
    }
    std::memcpy(cls->tag, k_class_tag, 4);
    char *copy = reinterpret_cast<char *>(cls + 1);
    std::memcpy(copy, name, name_len);
    cls->name.len = name_len;
    cls->name.data = copy;
    cls->link.table = tbl;
    // Indexes start at 1, leaving 0 for create events, which carry no class. Since a class leaves
    // the table early only when its own registration fails, as the last one added, no two live
    // classes share an index.
    cls->link.index = tbl->classes.count + 1;
    cls->create_def = create_def;
    cls->user_data_size = user_data_size;
    cls->on_create = on_create;
    cls->on_destroy = on_destroy;
    kindreg__ring_append(tbl->classes.list, cls);
    ++tbl->classes.count;
    if (!create_def) {
        tbl->classes.default_class = cls;
        return cls;
    }
    // The create event's handler is the class itself, not on_create; kindreg_get_event casts it
    // back. A create_def whose name already creates another class fails here.
    if (reg_event(cls, nullptr, create_def, cls) != 0) {
        kindreg__ring_unlink(tbl->classes.list, cls);
        --tbl->classes.count;
        // A plain free is enough, because reg_event has already undone its own insertion and the
        // class has no events.
        std::free(cls);
        REG_ERR("failed when trans__reg_event() create message. ");
        return nullptr;
    }
    return cls;
#undef REG_ERR
} KINDREG__CATCH(nullptr)

extern "C" int32_t kindreg_reg_event(kindreg *cls, const pack_def *def, kindreg_on_event on_event) try {
#define REG_EV_ERR(fmt)                                                                                 \
    KINDREG__ERR(k_src, "trans_reg_event(cls[%p], def[%p{%.*s:%08x}], on_event[%p]) " fmt,              \
                 static_cast<void *>(cls), KINDREG__DEF(def), reinterpret_cast<void *>(on_event))
    if (!kindreg__is_class(cls) || !kindreg__valid_rt(cls->link.table) || !on_event || (def && !def_usable(def))) {
        REG_EV_ERR("invalid param.");
        return -1;
    }
    // kindreg_reg accepts a class without on_destroy, but such a class can take neither events nor
    // a default handler.
    if (!cls->on_destroy) {
        REG_EV_ERR("failed without on_destroy.");
        return -6;
    }
    // A null def sets the handler for types the class has no event for. It lives in the class
    // rather than in the hash and cannot be replaced once set.
    if (!def) {
        if (cls->on_default) {
            REG_EV_ERR("on_default already exist.");
            return -7;
        }
        cls->on_default = on_event;
        return 0;
    }
    // The class is both owner and key here, so different classes can each handle the same type.
    return reg_event(cls, cls, def, reinterpret_cast<void *>(on_event));
#undef REG_EV_ERR
} KINDREG__CATCH(-3)

extern "C" const kindreg_type_def *kindreg_get_type_def(const kindreg_table *tbl, uint32_t name_len,
                                                        const char *name) try {
    if (!kindreg__valid(tbl) || name_len == 0 || !name) return nullptr;
    // len_str holds a non-const pointer, hence the cast; the key is a temporary used for the
    // search.
    len_str key{name_len, const_cast<char *>(name)};
    return static_cast<const kindreg_type_def *>(mhash_get(tbl->type_defs_hash, &key));
} KINDREG__CATCH(nullptr)

extern "C" int32_t kindreg_get_event(const kindreg_table *tbl, const kindreg *cls, uint32_t type_len,
                                     const char *type, int32_t enable_create, kindreg_ctx *ctx) try {
#define GET_EV_ERR(fmt)                                                                                    \
    KINDREG__ERR(k_src,                                                                                    \
                 "trans_reg_event(tbl[%p], cls[%p], type_len[%ld], type[%p], enable_create[%ld], ctx[%p]) " fmt, \
                 static_cast<const void *>(tbl), static_cast<const void *>(cls), static_cast<long>(type_len), \
                 static_cast<const void *>(type), static_cast<long>(enable_create), static_cast<void *>(ctx))
    // A class of another table would be looked up under another's index.
    if (!kindreg__valid(tbl) || type_len == 0 || !type || !ctx ||
        (cls && (!kindreg__is_class(cls) || cls->link.table != tbl))) {
        GET_EV_ERR("invalid param.");
        return -1;
    }
    // The type has to be registered even if a class has an event for it: kindreg_reg and
    // kindreg_reg_event do not check that, so an event on an unregistered name ends in -10 here.
    const kindreg_type_def *entry = kindreg_get_type_def(tbl, type_len, type);
    if (!entry) {
        GET_EV_ERR("unknown type.");
        return -10;
    }
    *ctx = kindreg_ctx{cls, entry->def, nullptr, 0};
    kindreg_event key{};
    // With a null cls the key falls on index 0, so the same search finds the create event of the
    // type instead of a class's own event.
    key.link.cls = const_cast<kindreg *>(cls);
    key.name = entry->name;
    const auto *ev = static_cast<const kindreg_event *>(mhash_get(tbl->events_hash, &key));
    if (cls) {
        if (ev) {
            ctx->handler = reinterpret_cast<kindreg_on_event>(ev->handler);
            return 0;
        }
        // Not logged, unlike the errors above. ctx has been filled by now, with the class and def
        // but a null handler.
        if (!cls->on_default) return -12;
        ctx->handler = cls->on_default;
        return 0;
    }
    // Without permission to create, the code tells the two cases apart: -12 when the type has a
    // create event, -11 when it has none. The default class is not considered here.
    if (!enable_create) return ev ? -12 : -11;
    const kindreg *target = ev ? static_cast<const kindreg *>(ev->handler) : tbl->classes.default_class;
    // Also covers a table without a default class, where target is null.
    if (!kindreg__is_class(target)) return -11;
    // The caller passed no class, so ctx now names the one to create, and create = 1 marks the
    // handler as its on_create.
    ctx->cls = target;
    ctx->handler = target->on_create;
    ctx->create = 1;
    return 0;
#undef GET_EV_ERR
} KINDREG__CATCH(-1)

extern "C" uint32_t kindreg_event_hash_get_value(const void *event) try {
    const auto *e = static_cast<const kindreg_event *>(event);
    if (!e) return 0;
    // Seeding with the class index spreads one type name over different values per class: "ab"
    // gives 25185 for a create event (index 0) and 16994 for index 1.
    uint32_t a = e->link.cls ? e->link.cls->link.index : 0;
    const auto *p = reinterpret_cast<const unsigned char *>(e->name.data);
    uint32_t n = p ? e->name.len : 0;
    uint32_t i = 0;
    for (; n - i >= 4; i += 4) {
        // Assembled byte by byte, so the value depends on neither alignment nor byte order. The
        // top byte is widened to unsigned first, as shifting an int of 128 or more by 24 would
        // overflow.
        uint32_t w = p[i] | (p[i + 1] << 8) | (p[i + 2] << 16) | (static_cast<uint32_t>(p[i + 3]) << 24);
        a = a + (w ^ (a << 13));
    }
    // i is a multiple of 4 here, so the low two bits of n are exactly the bytes left over.
    if (n & 2) {
        uint32_t w = p[i] | (p[i + 1] << 8);
        a = a + (w ^ (a << 13));
        i += 2;
    }
    // a * 8193 is a + (a << 13), the same mixing step with the last byte added: "a" under index 1
    // gives 97 + 8193 = 8290.
    if (n & 1) return p[i] + a * 8193u;
    return a;
} KINDREG__CATCH(0)

extern "C" int32_t kindreg_event_hash_comp(const void *a, const void *b) try {
    const auto *x = static_cast<const kindreg_event *>(a);
    const auto *y = static_cast<const kindreg_event *>(b);
    if (!x || !y) return -1;
    uint32_t xi = x->link.cls ? x->link.cls->link.index : 0;
    uint32_t yi = y->link.cls ? y->link.cls->link.index : 0;
    // Indexes are unique within one table only, which suffices because each table has its own
    // events hash. The result says equal (0) or not; it gives no order for sorting.
    if (xi != yi || x->name.len != y->name.len) return -1;
    // Two empty names are equal whatever their data pointers hold, so this precedes the null
    // check.
    if (x->name.len == 0) return 0;
    if (!x->name.data || !y->name.data) return -1;
    return std::memcmp(x->name.data, y->name.data, x->name.len) == 0 ? 0 : -1;
} KINDREG__CATCH(1)
