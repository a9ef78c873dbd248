// What kindreg's source files share: the run-time table's one allocation,
// the checks every entry makes, the list helpers, allocation and log lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "basekit.h"
#include "kindreg.h"
#include "orvex_entry.h"

// A run-time table: the table and its two hash tables, zero-filled.
struct kindreg__rt_table {
    kindreg_table t;
    mhash_table type_defs;
    mhash_table events;
};

constexpr uint32_t kindreg__type_defs_buckets = 31;
constexpr uint32_t kindreg__events_buckets = 27;

bool kindreg__valid(const kindreg_table *tbl);    // tag, sizes, both hashes
bool kindreg__valid_rt(const kindreg_table *tbl); // also made by kindreg_table_create
bool kindreg__is_class(const kindreg *cls);       // tag "trcl"

// Every allocation goes through here, so tests can make one fail.
using kindreg__alloc_fn = void *(*)(size_t size);
void kindreg__set_alloc(kindreg__alloc_fn fn); // null: calloc
void *kindreg__calloc(size_t size);

// Circular doubly linked lists of classes, events and type def entries.
template <class T> struct kindreg__ring;
template <> struct kindreg__ring<kindreg> {
    static kindreg *&next(kindreg *n) { return n->link.next; }
    static kindreg *&prev(kindreg *n) { return n->link.prev; }
};
template <> struct kindreg__ring<kindreg_event> {
    static kindreg_event *&next(kindreg_event *n) { return n->link.next; }
    static kindreg_event *&prev(kindreg_event *n) { return n->link.prev; }
};
template <> struct kindreg__ring<kindreg_type_def> {
    static kindreg_type_def *&next(kindreg_type_def *n) { return n->next; }
    static kindreg_type_def *&prev(kindreg_type_def *n) { return n->prev; }
};

template <class T> void kindreg__ring_append(T *&head, T *n) {
    using R = kindreg__ring<T>;
    if (!head) {
        R::next(n) = R::prev(n) = n;
        head = n;
        return;
    }
    T *last = R::prev(head);
    R::next(n) = head;
    R::prev(n) = last;
    R::next(last) = n;
    R::prev(head) = n;
}

template <class T> void kindreg__ring_unlink(T *&head, T *n) {
    using R = kindreg__ring<T>;
    if (R::next(n) == n) {
        head = nullptr;
    } else {
        R::prev(R::next(n)) = R::prev(n);
        R::next(R::prev(n)) = R::next(n);
        if (head == n) head = R::next(n);
    }
    R::next(n) = R::prev(n) = nullptr;
}

// Log lines: one source for the module, each line ending with its file.
struct kindreg__log_src {
    int32_t level = 6;
    std::once_flag once;
};
extern kindreg__log_src kindreg__log;
bool kindreg__log_on(int32_t need);

#define KINDREG__ERR(path, fmt, ...)                                                         \
    do {                                                                                     \
        if (kindreg__log_on(1))                                                              \
            printf_ex("[%s] err: " fmt " %s:%d\r\n", mtime2s(nullptr, nullptr) __VA_OPT__(, ) \
                      __VA_ARGS__, path, __LINE__);                                          \
    } while (0)

// The line of an exception caught at an entry (see orvex_entry.h).
void kindreg__entry_failed(const char *entry, orvex_entry::source at, int line, const char *why) noexcept;
#define KINDREG__CATCH(fail) ORVEX_ENTRY_CATCH(kindreg__entry_failed, fail)

// A def's name and magic for "def[%p{%.*s:%08x}]".
inline int kindreg__def_name_len(const pack_def *d) { return d && d->name.data ? static_cast<int>(d->name.len) : 0; }
inline const char *kindreg__def_name(const pack_def *d) { return d && d->name.data ? d->name.data : ""; }
inline unsigned kindreg__def_magic(const pack_def *d) { return d ? d->magic : 0u; }
#define KINDREG__DEF(d) static_cast<const void *>(d), kindreg__def_name_len(d), kindreg__def_name(d), kindreg__def_magic(d)
