// What one client may take from the server. The workers are few and the
// recorder shares the machine: a connection past the bound is answered
// 503 at once, and a slow or silent client loses its connection when its
// deadline passes instead of holding a worker.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvex_web {

struct web_limits {
    size_t workers = 16;           // requests served at once
    size_t connections = 128;      // open connections, served or waiting for a worker
    uint32_t request_ms = 10000;   // the whole request (line, headers, body) must arrive within this
    uint32_t io_ms = 5000;         // any read or write making no progress for this ends the connection
    uint32_t idle_ms = 5000;       // a kept-alive connection waiting for its next request
    size_t keep_alive = 100;       // requests per connection
    size_t request_bytes = 64 << 10; // request line, headers and body together
    size_t body_bytes = 16 << 10;  // a body (the login form, a protect request)
    size_t headers = 64;           // header lines
    size_t query_bytes = 2048;     // the part of the target after '?'
};

} // namespace orvex_web
