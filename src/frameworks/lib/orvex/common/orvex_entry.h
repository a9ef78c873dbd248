// The guard of the libraries' C entries: no C++ exception (std::bad_alloc,
// std::length_error from a container) may cross the C boundary, where it
// would end the process. An exported entry is a function-try-block whose
// handler is ORVEX_ENTRY_CATCH: it logs through the library's report
// function and returns the entry's documented failure.
//
//   extern "C" int32_t lib_entry(int32_t x) try {
//       ...
//   } LIB__CATCH(-1)
//
// where the library defines LIB__CATCH(fail) as
// ORVEX_ENTRY_CATCH(lib__entry_failed, fail), and
// void lib__entry_failed(const char *entry, orvex_entry::source at, int line, const char *why)
// prints the line (it must not throw; printf_ex does not).
#pragma once

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

namespace orvex_entry {

// What the exception being handled is. Only inside a handler.
inline const char *reason() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc &) {
        return "out of memory";
    } catch (const std::length_error &) {
        return "a length beyond a container's limit";
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
        return "an unknown exception";
    }
}

// A source file as the report lines name it: from "src/" on, without
// its extension ("src/frameworks/lib/orvex/postbus/msg_queue").
struct source {
    const char *text;
    int len;
};

inline source source_of(const char *file) noexcept {
    const char *from = file;
    for (const char *p = file; (p = std::strstr(p, "src/frameworks/")) != nullptr; ++p) from = p;
    const char *dot = std::strrchr(from, '.');
    const int len = static_cast<int>(dot ? dot - from : static_cast<long>(std::strlen(from)));
    return {from, len};
}

} // namespace orvex_entry

#define ORVEX_ENTRY_CATCH(report, fail)                                                             \
    catch (...) {                                                                                   \
        report(__func__, ::orvex_entry::source_of(__FILE__), __LINE__, ::orvex_entry::reason());    \
        return fail;                                                                                \
    }

#define ORVEX_ENTRY_CATCH_VOID(report)                                                              \
    catch (...) {                                                                                   \
        report(__func__, ::orvex_entry::source_of(__FILE__), __LINE__, ::orvex_entry::reason());    \
    }
