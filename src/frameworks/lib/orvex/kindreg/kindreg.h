/* kindreg: the registry of transaction classes, their events and the type
 * definitions of their messages, consulted by the bus for every message it
 * dispatches.
 *
 * A registry (class table) is built at run time with kindreg_table_create
 * and the kindreg_reg* entries, or exported once as C text with
 * kindreg_export_as_cdata and compiled into the application as constant
 * data of the same layout. The lookups read both kinds. The registry takes
 * no lock: build it on one thread, then any number of threads may look up
 * at once (kindreg_get_event and kindreg_get_type_def only read).
 *
 * Ownership: a run-time table is the caller's from kindreg_table_create
 * until kindreg_table_destroy, which frees every class, event and type
 * entry made in it; pointers to them die with it. The table copies class
 * names but only points at the defs and handlers it is given, which must
 * outlive it (defs are normally constant data). An exported table is
 * constant data and is never destroyed. kindreg_export_as_cdata writes
 * into the caller's buffer and keeps nothing.
 *
 * The records never leave the process: their layouts are this build's
 * natural ones, and kindreg_table_check_ex compares them with the sizes the
 * caller was built with. Their field order is what exported text
 * initialises; the inner blocks below group fields the text initialises
 * as one brace block.
 *
 * Results: 0 or a pointer for success; negative codes (or null) for
 * failure, each failure logging one line under the tag "lib.orvex.kindreg". */
#ifndef ORVEX_KINDREG_H
#define ORVEX_KINDREG_H

/* The kit's version this header belongs to ("major.minor.patch"). */
#define KINDREG_VERSION "0.1.0"

#include <stddef.h>
#include <stdint.h>

#include "basekit.h"

#if defined(__GNUC__)
#define KINDREG_API __attribute__((visibility("default")))
#else
#define KINDREG_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The bus's transaction object; handlers receive the application's own
 * record, which starts with one. */
struct trans_obj;

/* A class's handler: on_create, on_destroy, on_default and event handlers. */
typedef int (*kindreg_on_event)(struct trans_obj *obj);

struct kindreg;
struct kindreg_event;
struct kindreg_type_def;

struct kindreg_table {
    char tag[8];            /* "trct" (exported tables: "trct    ") */
    uint32_t table_size;    /* sizeof(struct kindreg_table) */
    uint32_t class_size;    /* sizeof(struct kindreg) */
    uint32_t dynamic;       /* 1: made by kindreg_table_create */
    struct {
        struct kindreg *default_class; /* takes messages no class claims, or null */
        uint32_t count;
        struct kindreg *list;          /* first of a circular list */
    } classes;
    struct {
        uint32_t count;
        struct kindreg_type_def *list; /* first of a circular list */
    } type_defs;
    struct mhash_table *type_defs_hash; /* entries keyed by name */
    struct mhash_table *events_hash;    /* events keyed by (class index, type name) */
};

struct kindreg {
    char tag[8];            /* "trcl" (exported classes: "trcl    ") */
    struct {
        struct kindreg *next;
        struct kindreg *prev;
        struct kindreg_table *table;
        uint32_t index;     /* 1 for the first class of its table */
    } link;
    len_str name;
    const struct pack_def *create_def; /* null for the default class */
    uint32_t user_data_size;           /* of an object's user part */
    kindreg_on_event on_create;
    kindreg_on_event on_destroy;
    kindreg_on_event on_default;       /* types the class has no event for */
    struct {
        uint32_t count;
        struct kindreg_event *list;    /* first of a circular list */
    } events;
};

struct kindreg_event {
    struct kindreg_event *hash_next;
    struct {
        struct kindreg_event *next;
        struct kindreg_event *prev;
        struct kindreg *cls; /* null for a create event */
    } link;
    len_str name;            /* the def's name */
    const struct pack_def *def;
    void *handler;           /* a kindreg_on_event; for a create event the class to create */
};

struct kindreg_type_def {
    struct kindreg_type_def *hash_next;
    struct kindreg_type_def *next;
    struct kindreg_type_def *prev;
    len_str name;            /* the def's name */
    const struct pack_def *def;
};

/* What kindreg_get_event found: four pointer-sized words. */
struct kindreg_ctx {
    const struct kindreg *cls;
    const struct pack_def *def;
    kindreg_on_event handler;
    uintptr_t create;        /* 1: handler is cls's on_create, make a new object */
};

/* A run-time table, or null. */
KINDREG_API struct kindreg_table *kindreg_table_create(void);
/* Frees every event, class and type def entry and the table. 0, or -1 for
 * a null, damaged or exported table. */
KINDREG_API int32_t kindreg_table_destroy(struct kindreg_table *tbl);
/* 0 when tbl (run-time or exported) has the tag and sizes of this build and
 * table_size, class_size are those as well (pass sizeof of both records as
 * the caller sees them); else -1. */
KINDREG_API int32_t kindreg_table_check_ex(const struct kindreg_table *tbl, uint32_t table_size,
                                           uint32_t class_size);

/* Enters defs[0..counts) as message types, in order, keyed by name. A def
 * whose name is already present is refused (logged) and the rest still
 * entered. 0 when every def was entered or refused as a duplicate; -1 for
 * bad arguments (not a run-time table, counts 0, defs null); -2 when an
 * entry could not be allocated (the defs after it are still entered). */
KINDREG_API int32_t kindreg_reg_types(struct kindreg_table *tbl, uint32_t counts,
                                      const struct pack_def *const *defs);

/* Registers a class. Messages of create_def's type create its objects.
 * Without create_def the class becomes the table's default class: its name
 * must be longer than 9 characters and end with "_default", and the table
 * must have none yet. on_create is required. The class (the table's), or
 * null, with one line, for: not a run-time table, an empty name, no
 * on_create, an unusable def; a default class with the wrong name or when
 * the table has one; no memory; a create event that could not be entered
 * (create_def already creating another class).
 * A refusal leaves the table as it was. */
KINDREG_API struct kindreg *kindreg_reg(struct kindreg_table *tbl, uint32_t name_len, const char *name,
                                        const struct pack_def *create_def, kindreg_on_event on_create,
                                        kindreg_on_event on_destroy, uint32_t user_data_size);

/* Registers on_event for messages of def's type to cls (def null: cls's
 * on_default). 0; -1 bad arguments; -3 no memory; -4 cls already has an
 * event for that type; -5 the events hash refused it; -6 cls has no
 * on_destroy; -7 on_default already set. A refusal changes nothing. */
KINDREG_API int32_t kindreg_reg_event(struct kindreg *cls, const struct pack_def *def,
                                      kindreg_on_event on_event);

/* The type def entry named name[0..name_len), or null. */
KINDREG_API const struct kindreg_type_def *kindreg_get_type_def(const struct kindreg_table *tbl,
                                                                uint32_t name_len, const char *name);

/* The handler of a message of type type[0..type_len) for an object of class
 * cls, or, cls null, the class a new object is made of:
 *   cls given: its event for the type, else its on_default (ctx.create 0);
 *   cls null, enable_create 1: the class whose create type it is, else the
 *     default class, with its on_create (ctx.create 1);
 *   cls null, enable_create 0: never a result (-12 for a create type).
 * 0 with ctx filled; -1 bad arguments (cls not a class of tbl included);
 * -10 unknown type; -11 no class to create; -12 no handler. For -11 and
 * -12 ctx holds {cls, the def, null, 0}. */
KINDREG_API int32_t kindreg_get_event(const struct kindreg_table *tbl, const struct kindreg *cls,
                                      uint32_t type_len, const char *type, int32_t enable_create,
                                      struct kindreg_ctx *ctx);

/* Key callbacks of the events hash (an event is its own key: class index
 * and type name), exported so that exported tables can name them. */
KINDREG_API uint32_t kindreg_event_hash_get_value(const void *event);
KINDREG_API int32_t kindreg_event_hash_comp(const void *a, const void *b);

/* Class descriptions for kindreg_export_as_cdata, in the message-record
 * layout of basekit.h (12-byte lenstr and array slots, 4-aligned). */
struct kindreg_class_desc {
    pack_slot name;          /* lenstr: the class name */
    pack_slot create_type;   /* lenstr: the name of the type creating its objects */
    pack_slot events;        /* array of lenstr slots: the event types it handles */
};
struct kindreg_desc {
    uint32_t head[6];        /* the describing record's own leading fields, not read */
    pack_slot classes;       /* array of struct kindreg_class_desc */
};

/* Writes C text defining, as constant data, the registry of def_list's
 * record types, a default class named prefix followed by "_default" and
 * the classes of desc. Every record def of def_list with a name becomes a
 * type; create and event types are found in def_list by name.
 *
 * The text names symbols the application provides before including it:
 * basekit.h, sysglue.h (sysglue_declspec) and kindreg.h; each def as
 * pack_type_<name> (PACK_RECORD(name, ...) defines it; the text declares it
 * extern "C"); struct trans_obj and struct <class>_trans for every class;
 * and the handlers <class>_on_<create type>, <class>_on_destroy (classes
 * with events), <class>_on_<event type>, and <prefix>_default_on_msg. The
 * table is __<prefix>_trans_class_table, static: take its address in the
 * file that includes the text. C++ cannot declare a const object ahead of
 * its definition; there, include the text inside a namespace of its own
 * with static defined as extern around the include.
 *
 * Prefix, class and type names must be C identifiers. The text and its
 * terminating zero go to buf[0..buf_size). Returns the text's length, or
 * -1 (bad arguments, a name that is no identifier, two objects of one
 * symbol), -2 (inconsistent default class), -8 (buf_size too small: only
 * buf[0] is written, 0), -9 (the registry could not be built). */
KINDREG_API int32_t kindreg_export_as_cdata(const pack_def_list *def_list, uint32_t prefix_len,
                                            const char *prefix, const struct kindreg_desc *desc,
                                            uint32_t buf_size, char *buf);

/* The version of the loaded library, KINDREG_VERSION when it matches this header. */
KINDREG_API const char *kindreg_version(void);

#ifdef __cplusplus
}
#endif

#endif
