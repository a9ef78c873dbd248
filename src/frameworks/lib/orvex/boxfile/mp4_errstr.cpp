// Sentences for the library's result codes and the errno values it passes on.
#include "boxfile.h"

#include <cstring>

extern "C" const char *mp4_err_str(int32_t code) {
    switch (code) {
    case 0: return "success";
    case MP4_ERR_NOMEM: return "out of memory";
    case MP4_ERR_PARAM: return "invalid parameter or inconsistent size";
    case MP4_ERR_ARG: return "invalid argument";
    case MP4_ERR_WRITE: return "writing the metadata failed";
    case MP4_ERR_SEEK: return "positioning in the file failed";
    case MP4_ERR_NOT_FOUND: return "a box that must exist is missing";
    case MP4_ERR_UNKNOWN: return "unknown box type";
    case MP4_ERR_NO_TRACK: return "a track box has no track record";
    case MP4_ERR_SMALL: return "the buffer is too small";
    case MP4_ERR_TRUNCATED: return "the file ends inside a fragment";
    case MP4_ERR_STATE: return "not possible in the writer's state";
    default: break;
    }
    if (code > 0 || code == INT32_MIN) return "unknown error code";
    thread_local char buf[128];
    // The GNU form may return a constant text instead of filling buf.
    const char *t = strerror_r(-code, buf, sizeof buf);
    return t ? t : "unknown error code";
}
