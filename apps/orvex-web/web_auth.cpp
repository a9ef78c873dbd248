/*
 * Decides whether a request may pass once an access token is set. load takes the token from its
 * file and makes a new random session key; allowed then accepts either the bearer token or the
 * cookie that session_cookie writes, both compared through same_secret. An empty token_ means that
 * no token is asked for.
 */
#include "web_auth.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace orvex_web {

namespace {
constexpr const char *k_cookie = "orvex_session";
constexpr size_t k_token_least = 16;
} // namespace

// The loop runs to the longer length, reading zeros past the end of the shorter string. diff
// starts at 1 for unequal lengths, since "ab" and "ab" with a zero byte after it would otherwise
// compare equal.
bool same_secret(const std::string &a, const std::string &b) {
    const size_t n = std::max(a.size(), b.size());
    volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff = static_cast<unsigned char>(diff | (x ^ y));
    }
    return diff == 0;
}

bool web_auth::load(const std::string &path, std::string &err) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        err = path + ": " + std::strerror(errno);
        return false;
    }
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        err = path + ": the token file is open to other users (chmod 600 it)";
        return false;
    }
    std::ifstream f(path);
    std::string line;
    if (!f || !std::getline(f, line)) {
        err = path + ": cannot be read or is empty";
        return false;
    }
    const size_t a = line.find_first_not_of(" \t\r"), b = line.find_last_not_of(" \t\r");
    token_ = a == std::string::npos ? "" : line.substr(a, b - a + 1);
    if (token_.size() < k_token_least) {
        token_.clear();
        err = path + ": the token must have at least " + std::to_string(k_token_least) + " characters";
        return false;
    }
    // 32 random bytes become 64 hex digits. A short read counts as failure and clears the token,
    // so enabled() never holds without a session key.
    unsigned char key[32];
    if (getrandom(key, sizeof key, 0) != static_cast<ssize_t>(sizeof key)) {
        err = std::string("no random bytes for the session key: ") + std::strerror(errno);
        token_.clear();
        return false;
    }
    static const char hex[] = "0123456789abcdef";
    session_.clear();
    for (unsigned char c : key) {
        session_ += hex[c >> 4];
        session_ += hex[c & 15];
    }
    return true;
}

bool web_auth::check_token(const std::string &given) const { return enabled() && same_secret(given, token_); }

bool web_auth::allowed(const httplib::Request &rq) const {
    if (!enabled()) return true;
    const std::string a = rq.get_header_value("Authorization");
    if (a.size() > 7 && a.compare(0, 7, "Bearer ") == 0 && check_token(a.substr(7))) return true;
    const std::string cookies = rq.get_header_value("Cookie");
    const std::string name = std::string(k_cookie) + "=";
    // For "a=1; orvex_session=K" the first pass ends at the semicolon at 3, and the second starts
    // at 4 and skips the blank. The name holds no semicolon, so a match lies before end and the
    // value's length cannot go below zero.
    for (size_t at = 0; at < cookies.size();) {
        size_t end = cookies.find(';', at);
        if (end == std::string::npos) end = cookies.size();
        size_t s = cookies.find_first_not_of(' ', at);
        if (s < end && cookies.compare(s, name.size(), name) == 0 &&
            same_secret(cookies.substr(s + name.size(), end - s - name.size()), session_))
            return true;
        at = end + 1;
    }
    return false;
}

std::string web_auth::session_cookie() const {
    return std::string(k_cookie) + "=" + session_ + "; Path=/; HttpOnly; SameSite=Strict";
}

} // namespace orvex_web
