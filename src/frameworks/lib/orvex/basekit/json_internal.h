// The value json_decode hands out: a parsed nlohmann value.
#pragma once

#include <nlohmann/json.hpp>

struct json_obj {
    nlohmann::json value;
};
