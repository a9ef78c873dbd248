// json_decode and json_destroy: bounded text to a parsed value.
#include "json_internal.h"
#include "bk_log.h"
#include "pack_internal.h"

#include <memory>
#include <new>

namespace {

// Turns length-bounded JSON text into a heap-allocated json_obj and frees it again. json_decode
// turns away null, empty, oversized or too deeply nested text before the parser runs; a refusal
// sets why, which ends in one log line and a null result. On success the caller owns the object
// until json_destroy, whose delete reaches json__prune through the json_obj destructor.
pack::log_file g_log{"lib.orvex.basekit.json", "src/frameworks/lib/orvex/basekit/json", 6, {}};

// The deepest nesting of arrays and objects in text, counted outside
// strings; stops counting once beyond limit.
uint32_t nesting(const char *text, size_t n, uint32_t limit) {
    // A closing bracket at depth 0 is ignored, so unbalanced text cannot wrap the count.
    // [{"a":"]["}] gives 2, since brackets inside the string are skipped.
    uint32_t depth = 0, deepest = 0;
    bool in_string = false;
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (in_string) {
            // Steps over the escaped character, so an escaped quote does not end the string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest && (deepest = depth) > limit) return deepest;
        } else if ((c == ']' || c == '}') && depth) {
            --depth;
        }
    }
    return deepest;
}

} // namespace

// Each pass starts again at the root and removes one item: [1,[2,3]] loses 3, 2, the emptied []
// and then 1. A scalar root is left as it is.
void json__prune(nlohmann::json &root) noexcept {
    for (;;) {
        nlohmann::json *at = &root;
        // Down the last child while it is a non-empty container.
        for (;;) {
            nlohmann::json *last = nullptr;
            if (at->is_array() && !at->empty()) last = &at->back();
            else if (at->is_object() && !at->empty()) last = &std::prev(at->end()).value();
            if (!last || !(last->is_structured() && !last->empty())) break;
            at = last;
        }
        if (!at->is_structured() || at->empty()) return; // the root itself is empty
        // Its last child is a leaf or an empty container: freeing it allocates nothing.
        if (at->is_array())
            at->get_ref<nlohmann::json::array_t &>().pop_back();
        else
            at->get_ref<nlohmann::json::object_t &>().erase(std::prev(at->get_ref<nlohmann::json::object_t &>().end()));
    }
}

extern "C" json_obj *json_decode(uint32_t length, const char *text) try {
    const char *why = nullptr;
    if (!text || length == 0) {
        why = "invalid param";
    } else if (length > JSON_MAX_TEXT) {
        why = "text longer than the limit";
    } else {
        // A NUL within length ends the text early.
        const void *nul = std::memchr(text, '\0', length);
        size_t n = nul ? static_cast<size_t>(static_cast<const char *>(nul) - text) : length;
        if (nesting(text, n, JSON_MAX_DEPTH) > JSON_MAX_DEPTH) {
            why = "nesting beyond the depth limit";
        } else {
            // The parser is told not to throw on bad syntax, but a failed allocation inside it
            // still throws; obj then frees the object.
            try {
                std::unique_ptr<json_obj> obj(new (std::nothrow) json_obj);
                if (!obj) {
                    why = "out of memory";
                } else {
                    obj->value = nlohmann::json::parse(text, text + n, nullptr, false);
                    if (!obj->value.is_discarded()) return obj.release();
                    why = "text that does not parse";
                }
            } catch (...) {
                why = "out of memory";
            }
        }
    }
    PACK_LOG_ERR(g_log, "json_decode(length[%ld], text[%p]) %s.", static_cast<long>(length),
                 static_cast<const void *>(text), why);
    return nullptr;
} BASEKIT__CATCH(nullptr)

extern "C" void json_destroy(json_obj *obj) { delete obj; }
