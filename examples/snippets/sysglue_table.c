/* sysglue: services are reached through the one exported table. */
#include <stdio.h>

#include "sysglue.h"

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "sysglue_note.txt";
    const sysglue_table *os = &sysglue_obj;
    uint32_t t0 = os->time_mono_us();
    FILE *f = os->file_open(path, "wb");
    if (!f) return 1;
    os->file_printf(f, "written through the table at %u us\n", t0);
    os->file_close(f);
    printf("wrote %s\n", path);
    return 0;
}
