/*
 * Holds the module's log level and tells whether a line is wanted, registering the level once, on
 * the first question.
 */
#include "msg_queue_log.h"

#include <mutex>

int32_t mmq__log_level = 6;

bool mmq__log_enabled(int32_t need) {
    static std::once_flag once;
    std::call_once(once, [] { printf_ex_init("lib.orvex.postbus.msg_queue", &mmq__log_level); });
    return printf_ex_level(&mmq__log_level) >= need;
}
