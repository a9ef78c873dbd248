// The HTTP server: the library's parser and router behind a front of our
// own that bounds what the library leaves open (open connections, a
// deadline for the whole request, the bytes of a request, the header
// count), the access check, the routes of the table and JSON errors.
#pragma once

#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "web_limits.h"
#include "web_routes.h"

namespace orvex_web {

struct http_counts {
    std::mutex mu;
    std::map<int, uint64_t> by_status;
    std::atomic<uint64_t> refused{0}; // connections answered 503 past the bound
};

class guarded_server : public httplib::Server {
public:
    guarded_server(const web_limits &lim, http_counts &counts);
    std::atomic<size_t> &open_connections() { return open_; }
    // The library listens with a backlog of 5: a burst of clients would
    // wait for their connects to be tried again. Call after binding.
    bool widen_backlog(int n);

private:
    bool process_and_close_socket(socket_t sock) override;
    web_limits lim_;
    http_counts &counts_;
    std::atomic<size_t> open_{0};
};

// The library trusts the ends of a Range request: one past the end is
// sent with a length it does not keep to. A handler that answers content
// of size bytes calls this first: the ranges made to fit it (true), or
// 416 answered (false).
bool answer_ranges(const httplib::Request &rq, httplib::Response &rs, uint64_t size);

// Sets limits, the access check, the table's routes and the error forms
// on srv; cx is handed to every handler.
void setup_server(guarded_server &srv, const web_limits &lim, const route_table &t, web_context &cx);

} // namespace orvex_web
