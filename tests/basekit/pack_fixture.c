/* A record of every kind, and a tree, for the copy, decode, serial and JSON tests. */
#include "pack_fixture.h"

/* A 4-byte id and a 12-byte slot fill the 16 bytes. */
PACK_RECORD_AS(fx_inner_def, "fx_inner", 0x11111111, 16,
    PACK_FIELD(id, int32, 0, "id"),
    PACK_FIELD(name, lenstr, 4, "name"));

/* Offsets are given by hand and must match the struct. Bytes 6 and 7 are a gap, f64 and when are
   only 4-aligned, and the last slot ends at 132 + 12 = 144. */
PACK_RECORD_AS(fx_all_def, "fx_all", 0x22222222, 144,
    PACK_FIELD(u8, uint8, 0, ""),
    PACK_FIELD(i8, int8, 1, ""),
    PACK_FIELD(u16, uint16, 2, ""),
    PACK_FIELD(i16, int16, 4, ""),
    PACK_FIELD(u32, uint32, 8, ""),
    PACK_FIELD(i32, int32, 12, ""),
    PACK_FIELD(u64, uint64, 16, ""),
    PACK_FIELD(i64, int64, 24, ""),
    PACK_FIELD(f32, float32, 32, ""),
    PACK_FIELD(f64, float64, 36, ""),
    PACK_FIELD(when, date, 44, ""),
    PACK_FIELD(ip, ip, 52, ""),
    PACK_FIELD(blob, bytes, 56, ""),
    PACK_FIELD(text, lenstr, 68, ""),
    PACK_FIELD_RECORD(in, fx_inner_def, 80, ""),
    PACK_FIELD_ARRAY_OF(ints, int32, 96, 0, FX_INTS_MAX, ""),
    PACK_FIELD_RECORD_ARRAY(inners, fx_inner_def, 108, 0, FX_INNERS_MAX, ""),
    PACK_FIELD_ARRAY_OF(strs, lenstr, 120, 0, FX_STRS_MAX, ""),
    PACK_FIELD_ARRAY_OF(octets, uint8, 132, 0, FX_OCTETS_MAX, ""));

/* The def refers to itself through an array slot, so its size stays at 16. */
PACK_RECORD_AS(fx_node_def, "fx_node", 0x33333333, 16,
    PACK_FIELD(v, int32, 0, ""),
    PACK_FIELD_RECORD_ARRAY(kids, fx_node_def, 4, 0, 4, ""));

/* Fields carry their own def pointers, so types such as uint8 work without being listed. */
PACK_DEF_LIST(fx_list, &pack_type_int32, &pack_type_lenstr, &fx_inner_def, &fx_all_def, &fx_node_def);
