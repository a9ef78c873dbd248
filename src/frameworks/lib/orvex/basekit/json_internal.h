// The value json_decode hands out: a parsed nlohmann value.
#pragma once

#include <nlohmann/json.hpp>

// Empties v without allocating. The library's own destructor moves the
// children of a non-empty array or object onto a heap stack first, which
// under memory exhaustion throws from a destructor and ends the process;
// removing the leaves one by one from the deepest container needs no memory.
// Nesting is bounded by json_decode, so each descent is short.
void json__prune(nlohmann::json &v) noexcept;

struct json_obj {
    nlohmann::json value;
    json_obj() = default;
    json_obj(const json_obj &) = delete;
    json_obj &operator=(const json_obj &) = delete;
    ~json_obj() { json__prune(value); }
};
