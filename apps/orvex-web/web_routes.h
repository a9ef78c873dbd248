// The route table: every file that serves something registers its routes
// into it with one function (listed once in web_register.cpp), so a new
// part of the page or the API is one new file and one line.
//
//     void clip_routes(route_table &t) {
//         t.get("/api/clip.mp4", [](web_context &cx, const httplib::Request &rq, httplib::Response &rs) { ... });
//     }
//
// Patterns are whole paths (no regular expressions, nothing taken from the
// path as a file name): a route answers exactly its path. Handlers run on
// the server's worker threads, several at once; what they share is in
// web_context. An error is answered with send_error (web_json.h), which
// every client reads the same way.
#pragma once

#include <httplib.h>

#include <functional>
#include <string>
#include <vector>

namespace orvex_web {

struct web_context;

using route_handler = std::function<void(web_context &, const httplib::Request &, httplib::Response &)>;

struct route {
    std::string method; // "GET" (HEAD is answered by it too) or "POST"
    std::string path;
    route_handler fn;
    bool open = false;  // reachable without the access token (the login form)
};

class route_table {
public:
    void get(const std::string &path, route_handler fn, bool open = false) { add({"GET", path, std::move(fn), open}); }
    void post(const std::string &path, route_handler fn, bool open = false) { add({"POST", path, std::move(fn), open}); }
    void add(route r);
    const std::vector<route> &all() const { return routes_; }

private:
    std::vector<route> routes_;
};

// Every file's routes (web_register.cpp).
void register_routes(route_table &t);

// One per file.
void status_routes(route_table &t);
void login_routes(route_table &t);
void recordings_routes(route_table &t);
void clip_routes(route_table &t);
void metrics_routes(route_table &t);
void protect_routes(route_table &t);
void hls_routes(route_table &t);
void page_routes(route_table &t);

} // namespace orvex_web
