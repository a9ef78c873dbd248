/* Packing step of the integer-sequence codec (not exported). */
#ifndef ORVEX_SEGVAULT_SDC_INTERNAL_H
#define ORVEX_SEGVAULT_SDC_INTERNAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Largest count a group header can carry: the top bit tells the group type. */
#define SDC__GROUP_MAX 0x7FFFFFFFu

/* Values -> packed bytes. 0; -1 bad argument; -2 the first value does not
 * fit. A work area that runs out later ends the stream early (result 0);
 * *value_count then says how many values the bytes carry. */
int32_t sdc__encode(const void *values, uint32_t count, uint32_t stride, int32_t width,
                    uint32_t size, uint8_t *work, uint32_t *packed_len,
                    uint32_t *value_count);

/* As sdc__encode with the group size limit as a parameter (1 .. SDC__GROUP_MAX),
 * so that group splitting can be exercised with short sequences. */
int32_t sdc__encode_ex(const void *values, uint32_t count, uint32_t stride, int32_t width,
                       uint32_t size, uint8_t *work, uint32_t *packed_len,
                       uint32_t *value_count, uint32_t group_max);

/* Packed bytes -> values, at most capacity of them. 0; -1 bad argument;
 * -8 the first packed number is cut short. */
int32_t sdc__decode(const uint8_t *packed, uint32_t packed_len, uint32_t capacity,
                    int32_t width, void *out, uint32_t stride, uint32_t *value_count);

#ifdef __cplusplus
}
#endif

#endif
