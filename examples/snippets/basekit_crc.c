/* basekit: CRC-32 that continues across pieces, and base-64 text. */
#include <stdio.h>
#include <string.h>

#include "basekit.h"

int main(void) {
    const char *msg = "123456789";
    uint32_t whole = mcrc_32(0, msg, 9);
    uint32_t parts = mcrc_32(mcrc_32(0, msg, 4), msg + 4, 5); /* seed = result so far */
    char text[16];
    int32_t n = basex_encode((const uint8_t *)"orvex", 5, text, sizeof text, 0, 1);
    printf("crc %08x %08x, base-64 %s\n", whole, parts, text);
    return whole == 0xCBF43926u && parts == whole && n == 8 && strcmp(text, "b3J2ZXg=") == 0 ? 0 : 1;
}
