/* A record of every kind (pack_fixture.c), with its C mirror. */
#ifndef ORVEX_TESTS_PACK_FIXTURE_H
#define ORVEX_TESTS_PACK_FIXTURE_H

#include "basekit.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma pack(push, 4)
typedef struct fx_inner {
    int32_t id;
    pack_slot name;
} fx_inner;

typedef struct fx_all {
    uint8_t u8;
    int8_t i8;
    uint16_t u16;
    int16_t i16;
    uint8_t pad[2];
    uint32_t u32;
    int32_t i32;
    uint64_t u64;
    int64_t i64;
    float f32;
    double f64;
    uint64_t when;
    uint8_t ip[4];
    pack_slot blob;
    pack_slot text;
    fx_inner in;
    pack_slot ints;   /* int32, 0..8 */
    pack_slot inners; /* fx_inner, 0..4 */
    pack_slot strs;   /* lenstr, 0..3 */
    pack_slot octets; /* uint8, 0..16 */
} fx_all;

/* A tree: a node holds an array of nodes. */
typedef struct fx_node {
    int32_t v;
    pack_slot kids; /* fx_node, 0..4 */
} fx_node;
#pragma pack(pop)

#define FX_INTS_MAX 8
#define FX_INNERS_MAX 4
#define FX_STRS_MAX 3
#define FX_OCTETS_MAX 16

extern const pack_def fx_inner_def;
extern const pack_def fx_all_def;
extern const pack_def fx_node_def;
extern const pack_def_list fx_list;

#ifdef __cplusplus
}
#endif

#endif
