/*
 * Formats defs and messages for the builders' error lines and gates those lines by a level
 * registered once, on the first check.
 */
#include <cstdio>
#include <cstring>
#include <mutex>

#include "msg_header.h"
#include "msg_pack.h"

int32_t msg__pack_log_level = 6;

bool msg__pack_log_enabled(int32_t need) {
    static std::once_flag once;
    std::call_once(once, [] { printf_ex_init("lib.orvex.postbus.msg_pack", &msg__pack_log_level); });
    return printf_ex_level(&msg__pack_log_level) >= need;
}

std::string msg__pack_text(const void *msg) {
    uint32_t avail = 0;
    if (msg) {
        avail = msg__header_size_field(msg);
        if (avail < 8) avail = 8; // the size field itself was read
    }
    char text[512];
    // A null msg arrives here with avail 0.
    msg__header_print(text, sizeof text, msg, avail);
    return text;
}

std::string msg__def_text(const pack_def *def) {
    char text[256];
    // Cut to 128 bytes: a 200-byte name shows its first 128, so the line fits text.
    const int n = def && def->name.data ? int(std::min<uint32_t>(def->name.len, 128)) : 0;
    snprintf(text, sizeof text, "def[%p{%.*s:%08x}]", static_cast<const void *>(def), n,
             n ? def->name.data : "", def ? def->magic : 0u);
    return text;
}
