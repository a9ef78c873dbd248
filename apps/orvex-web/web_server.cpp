// The front: admission of connections, a stream with deadlines and a byte
// budget under the library's parser, then the library's own request
// handling.
#include "web_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <regex>
#include <thread>
#include <vector>

#include "web_context.h"
#include "web_json.h"
#include "web_query.h"

namespace orvex_web {

namespace {

using clock_type = std::chrono::steady_clock;

// Set while the accepting thread hands over a connection past the bound.
thread_local bool t_refuse = false;
// When the connection a worker takes was accepted: its first request's
// deadline counts from then, so one that waited in the queue gets no more.
thread_local clock_type::time_point t_accepted;
// The status of the last answer on this thread's connection.
thread_local int t_last_status = 0;

// The library's pool keeps every accepted connection in an unbounded
// list; this one counts them and has a connection past the bound refused
// on the accepting thread, which never waits.
class bounded_pool : public httplib::TaskQueue {
public:
    // The workers start here and loop in work() until shutdown(). The bound covers running and
    // waiting jobs together: with 4 workers and a bound of 10, at most 6 connections wait while
    // all workers are busy.
    bounded_pool(size_t workers, size_t bound) : bound_(bound) {
        for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
    }
    // Below the bound the job is queued. At the bound it runs right here with t_refuse set, which
    // makes process_and_close_socket answer 503 and return at once instead of serving the
    // connection.
    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard<std::mutex> l(mu_);
            if (taken_ < bound_) {
                ++taken_;
                // The time is taken now but stored by the worker, because t_accepted is per thread
                // and process_and_close_socket reads it on the thread that runs fn.
                jobs_.push_back([fn = std::move(fn), at = clock_type::now()] {
                    t_accepted = at;
                    fn();
                });
                cv_.notify_one();
                return;
            }
        }
        // mu_ is already released here, so sending the refusal does not hold up the workers. The
        // flag must be cleared again, or a later job run on this thread would be refused by
        // mistake.
        t_refuse = true;
        fn();
        t_refuse = false;
    }
    // Jobs already queued still run: a worker leaves only once it finds the queue empty, so the
    // joins wait for every accepted connection to end.
    void shutdown() override {
        {
            std::lock_guard<std::mutex> l(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        for (std::thread &t : threads_) t.join();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> l(mu_);
                cv_.wait(l, [&] { return stop_ || !jobs_.empty(); });
                // An empty queue after the wait means stop_ is set; while jobs remain, stop_ alone
                // does not end the worker.
                if (jobs_.empty()) return;
                fn = std::move(jobs_.front());
                jobs_.pop_front();
            }
            fn();
            // The slot is given back only after the connection has ended, so taken_ includes
            // connections being served. The lock is a new one, since the queue's lock must not be
            // held while fn runs.
            std::lock_guard<std::mutex> l(mu_);
            --taken_;
        }
    }
    size_t bound_, taken_ = 0;
    bool stop_ = false;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
};

// The time left until the deadline, capped at most, for use as a poll time-out. With most at 100,
// 250 ms left gives 100 and 40 ms left gives 40; less than a whole millisecond rounds down to 0,
// which callers take as expired.
int poll_ms(clock_type::time_point until, uint32_t most) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now()).count();
    if (left <= 0) return 0;
    return static_cast<int>(std::min<long long>(left, most));
}

// One connection's stream: reads buffered, each bounded by the I/O
// time-out and the request's deadline, at most the request's budget of
// bytes; writes bounded by the I/O time-out.
class guarded_stream : public httplib::Stream {
public:
    // The limits are held by reference, so they must outlive the stream.
    guarded_stream(int sock, const web_limits &lim) : sock_(sock), lim_(lim) {}
    // Must be called before the first read of each request: budget_ starts at 0, and read() fails
    // on an empty budget. Bytes still buffered from the request before are kept and are charged to
    // the new budget once handed out.
    void begin_request(clock_type::time_point from) {
        deadline_ = from + std::chrono::milliseconds(lim_.request_ms);
        budget_ = lim_.request_bytes;
    }
    bool buffered() const { return at_ < end_; }

    bool is_readable() const override { return buffered() || wait(POLLIN, lim_.io_ms, deadline_); }
    // The time allowed starts anew with each call and does not depend on deadline_, so a long
    // answer may take longer than request_ms as long as the client keeps taking bytes.
    bool is_writable() const override {
        return wait(POLLOUT, lim_.io_ms, clock_type::now() + std::chrono::milliseconds(lim_.io_ms));
    }
    // Only bytes handed out are charged, not bytes received: recv may fill buf_ with 4096 bytes
    // while 100 remain in the budget, and the caller then gets at most 100 before the next read
    // returns -1.
    ssize_t read(char *ptr, size_t size) override {
        if (budget_ == 0) return -1;
        size = std::min(size, budget_);
        if (!buffered()) {
            if (!wait(POLLIN, lim_.io_ms, deadline_)) return -1;
            ssize_t n = ::recv(sock_, buf_, sizeof buf_, 0);
            // Zero (the peer closed) and errors go to the caller as they are; at_ and end_ stay
            // equal, so the stream still counts as having nothing buffered.
            if (n <= 0) return n;
            at_ = 0;
            end_ = static_cast<size_t>(n);
        }
        const size_t n = std::min(size, end_ - at_);
        std::memcpy(ptr, buf_ + at_, n);
        at_ += n;
        budget_ -= n;
        return static_cast<ssize_t>(n);
    }
    // May send less than size; the return value says how much was taken. MSG_NOSIGNAL turns a
    // write to a closed peer into an error instead of a SIGPIPE, which would by default end the
    // process.
    ssize_t write(const char *ptr, size_t size) override {
        if (!is_writable()) return -1;
        return ::send(sock_, ptr, size, MSG_NOSIGNAL);
    }
    void get_remote_ip_and_port(std::string &ip, int &port) const override { name_of(true, ip, port); }
    void get_local_ip_and_port(std::string &ip, int &port) const override { name_of(false, ip, port); }
    socket_t socket() const override { return sock_; }

private:
    // A signal restarts the poll with the time left until the deadline worked out again, so
    // repeated signals cannot extend the wait past until. A hang-up or socket error also counts as
    // ready, and the recv or send that follows reports it.
    bool wait(short what, uint32_t most, clock_type::time_point until) const {
        pollfd p{sock_, what, 0};
        for (;;) {
            const int ms = poll_ms(until, most);
            if (ms == 0) return false;
            const int r = ::poll(&p, 1, ms);
            if (r > 0) return true;
            if (r == 0 || errno != EINTR) return false;
        }
    }
    // On failure ip stays empty and port -1; an address family other than IPv4 and IPv6 gives the
    // same result.
    void name_of(bool peer, std::string &ip, int &port) const {
        sockaddr_storage a{};
        socklen_t len = sizeof a;
        ip.clear();
        port = -1;
        if ((peer ? getpeername(sock_, reinterpret_cast<sockaddr *>(&a), &len)
                  : getsockname(sock_, reinterpret_cast<sockaddr *>(&a), &len)) != 0)
            return;
        char text[INET6_ADDRSTRLEN] = "";
        if (a.ss_family == AF_INET) {
            auto *v4 = reinterpret_cast<sockaddr_in *>(&a);
            inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
            port = ntohs(v4->sin_port);
        } else if (a.ss_family == AF_INET6) {
            auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a);
            inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
            port = ntohs(v6->sin6_port);
        }
        ip = text;
    }

    int sock_;
    const web_limits &lim_;
    clock_type::time_point deadline_{};
    size_t budget_ = 0;
    char buf_[4096];
    size_t at_ = 0, end_ = 0;
};

// Built once, on first use, and then shared, so refusing a connection needs no formatting on the
// accepting thread.
const std::string &busy_answer() {
    static const std::string body = "{\"error\":{\"status\":503,\"message\":\"too many connections, try again\"}}\n";
    static const std::string all = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
                                   "Content-Length: " + std::to_string(body.size()) +
                                   "\r\nConnection: close\r\nRetry-After: 1\r\n\r\n" + body;
    return all;
}

// The library reads a route's path as a regular expression. Quoting makes it match literally:
// "/a.b" becomes "/a\.b" and no longer matches "/axb". In the replacement, $& stands for the
// character found.
std::string regex_quote(const std::string &path) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(path, special, R"(\$&)");
}

const char *reason(int status) {
    switch (status) {
    case 400: return "bad request";
    case 401: return "the access token is missing or wrong";
    case 404: return "no such path";
    case 405: return "method not allowed here";
    case 408: return "the request took too long";
    case 413: return "the request is too large";
    case 414: return "the request target is too long";
    case 416: return "the range lies outside the content";
    case 431: return "too many or too large header fields";
    case 500: return "internal error";
    case 503: return "unavailable";
    default: return status >= 500 ? "server error" : "request refused";
    }
}

} // namespace

// Without a Range header there is nothing to fit and the handler goes on. On false the answer is
// already complete, so the handler must return without adding content.
bool answer_ranges(const httplib::Request &rq, httplib::Response &rs, uint64_t size) {
    if (rq.ranges.empty()) return true;
    auto &ranges = const_cast<httplib::Ranges &>(rq.ranges); // the library's own request object, not a const one
    if (fit_ranges(ranges, size) == 0) return true;
    ranges.clear();
    rs.set_header("Content-Range", "bytes */" + std::to_string(size));
    send_error(rs, 416, "the range lies outside the " + std::to_string(size) + " bytes");
    return false;
}

// The limits are copied, the counts are not, so counts must outlive the server. The library calls
// the factory when it starts listening, which is when the worker threads come to exist.
guarded_server::guarded_server(const web_limits &lim, http_counts &counts) : lim_(lim), counts_(counts) {
    new_task_queue = [this] { return new bounded_pool(lim_.workers, lim_.connections); };
}

// Calling listen again on a listening socket changes its backlog. Before binding there is no
// socket and the result is false.
bool guarded_server::widen_backlog(int n) { return svr_sock_ != INVALID_SOCKET && ::listen(svr_sock_, n) == 0; }

// Takes over the library's keep-alive loop and owns sock: both the refusal and the normal path
// close it.
bool guarded_server::process_and_close_socket(socket_t sock) {
    if (t_refuse) {
        // This runs on the accepting thread, so the send must not block: with MSG_DONTWAIT a
        // client whose socket cannot take the answer loses it.
        counts_.refused++;
        ::send(sock, busy_answer().data(), busy_answer().size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return false;
    }
    ++open_;
    guarded_stream s(sock, lim_);
    bool ok = true;
    // Counts down the requests this connection may still make; at n == 1 the library is told to
    // close after the answer.
    for (size_t n = lim_.keep_alive; n > 0 && ok; --n) {
        // The first request counts from the accept, the next ones from the
        // end of the answer before; the wait is cut in slices so a
        // stopping server is not held by a kept-alive connection.
        const bool first = n == lim_.keep_alive;
        // With request_ms at 10000, a connection that spent 4 seconds in the queue has 6 seconds
        // left for its whole first request.
        const auto from = first ? t_accepted : clock_type::now();
        const auto until = from + std::chrono::milliseconds(first ? lim_.request_ms : lim_.idle_ms);
        // A client may send its next request along with the last one. Those bytes are already in
        // the stream's buffer, where polling the socket would not see them.
        bool ready = s.buffered();
        while (!ready && svr_sock_ != INVALID_SOCKET) {
            const int ms = poll_ms(until, 100);
            if (ms == 0) break;
            pollfd p{sock, POLLIN, 0};
            const int r = ::poll(&p, 1, ms);
            ready = r > 0;
            if (r < 0 && errno != EINTR) break;
        }
        if (!ready) break;
        // For later requests the deadline starts when bytes are there, so idle time between
        // requests is not charged to the request.
        s.begin_request(first ? t_accepted : clock_type::now());
        bool closed = false;
        // The logger sets this during process_request; clearing it first keeps an earlier
        // request's status from deciding whether the connection ends.
        t_last_status = 0;
        ok = process_request(s, n == 1 || svr_sock_ == INVALID_SOCKET, closed, [](httplib::Request &) {});
        // A request refused before its body was read leaves the rest of it
        // in the stream: nothing after it can be trusted to be a request.
        if (closed || t_last_status == 400 || t_last_status == 408 || t_last_status == 413 ||
            t_last_status == 414 || t_last_status == 431)
            break;
    }
    --open_;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

// cx is captured by reference in the handlers and must outlive srv; the limits and the path map
// are copied into them.
void setup_server(guarded_server &srv, const web_limits &lim, const route_table &t, web_context &cx) {
    srv.set_read_timeout(std::chrono::milliseconds(lim.io_ms));
    srv.set_write_timeout(std::chrono::milliseconds(lim.io_ms));
    // Whole seconds, so 1500 ms becomes 1. The loop in process_and_close_socket waits by idle_ms
    // itself, not by this value.
    srv.set_keep_alive_timeout(lim.idle_ms / 1000);
    srv.set_keep_alive_max_count(lim.keep_alive);
    srv.set_payload_max_length(lim.body_bytes);
    srv.set_tcp_nodelay(true);

    std::map<std::string, bool> open_paths; // path -> reachable without the token
    // A path is reachable without the token only if all its routes are: an open GET and a closed
    // POST on one path make both need it, since the check goes by path alone.
    for (const route &r : t.all()) open_paths[r.path] = open_paths.count(r.path) ? open_paths[r.path] && r.open : r.open;

    // The first check that fails answers and ends the routing, so no route handler runs for that
    // request.
    srv.set_pre_routing_handler([&cx, lim, open_paths](const httplib::Request &rq, httplib::Response &rs) {
        if (rq.headers.size() > lim.headers) {
            send_error(rs, 431, "more than " + std::to_string(lim.headers) + " header fields");
            return httplib::Server::HandlerResponse::Handled;
        }
        const size_t q = rq.target.find('?');
        // Counts the bytes after the question mark: "/a?x=1" has 6 characters with the mark at 2,
        // which leaves 3.
        if (q != std::string::npos && rq.target.size() - q - 1 > lim.query_bytes) {
            send_error(rs, 414, "the query is longer than " + std::to_string(lim.query_bytes) + " bytes");
            return httplib::Server::HandlerResponse::Handled;
        }
        // A request without a length or chunks has no body (curl -X POST,
        // a form with no fields); the library refuses it instead.
        if (!rq.has_header("Content-Length") && !rq.has_header("Transfer-Encoding"))
            const_cast<httplib::Request &>(rq).set_header("Content-Length", "0");
        // A path that is not in the table passes without a token and goes on to the library's
        // routing.
        auto it = open_paths.find(rq.path);
        if (it != open_paths.end() && !it->second && !cx.auth.allowed(rq)) {
            rs.set_header("WWW-Authenticate", "Bearer");
            send_error(rs, 401, "the access token is missing or wrong (Authorization: Bearer, or log in at /login)");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    for (const route &r : t.all()) {
        // Copied into the handler, so the route table need not outlive this setup.
        auto fn = r.fn;
        auto h = [&cx, fn](const httplib::Request &rq, httplib::Response &rs) { fn(cx, rq, rs); };
        // Any method other than GET is registered as POST.
        if (r.method == "GET") srv.Get(regex_quote(r.path), h);
        else srv.Post(regex_quote(r.path), h);
    }

    // Fills in a JSON body only where none was set, so errors a handler has written through
    // send_error keep their own message. A handler's own 404 with a body also stays 404.
    srv.set_error_handler([open_paths](const httplib::Request &rq, httplib::Response &rs) {
        // A known path asked with another method.
        if (rs.status == 404 && rs.body.empty() && open_paths.count(rq.path)) rs.status = 405;
        if (rs.body.empty() && !rs.content_provider_)
            send_error(rs, rs.status, reason(rs.status));
    });
    // Rethrowing gives access to the exception's message; something thrown that is not a
    // std::exception leaves the bare text.
    srv.set_exception_handler([](const httplib::Request &, httplib::Response &rs, std::exception_ptr ep) {
        std::string what = "internal error";
        try {
            std::rethrow_exception(ep);
        } catch (const std::exception &e) {
            what += std::string(": ") + e.what();
        } catch (...) {
        }
        send_error(rs, 500, what);
    });
    // Runs on the thread that serves the connection, which is how the status reaches
    // process_and_close_socket through t_last_status. The counts are shared by all workers and
    // need the lock.
    srv.set_logger([&cx](const httplib::Request &, const httplib::Response &rs) {
        t_last_status = rs.status;
        std::lock_guard<std::mutex> l(cx.http.mu);
        cx.http.by_status[rs.status]++;
    });
}

} // namespace orvex_web
