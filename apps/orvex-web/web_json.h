// JSON answers: every error is {"error": {"status": N, "message": "..."}}
// with that HTTP status, so a client (the page, curl, a script) reads one
// form.
#pragma once

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <string>

namespace orvex_web {

using json = nlohmann::json;

inline void send_json(httplib::Response &rs, const json &body, int status = 200) {
    rs.status = status;
    // Replacement characters for any byte that is not UTF-8 (a channel
    // name read from a damaged store), never an exception.
    rs.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n", "application/json");
}

inline void send_error(httplib::Response &rs, int status, const std::string &message) {
    send_json(rs, json{{"error", {{"status", status}, {"message", message}}}}, status);
}

} // namespace orvex_web
