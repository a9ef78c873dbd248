// The access token: read from a file at start, asked of every request
// but the login form's when set. A client shows it as
// "Authorization: Bearer TOKEN" or logs in once through the form, which
// sets a cookie holding a session key made at start (the token itself
// never goes into a cookie). Comparisons take the same time wherever the
// first difference lies.
#pragma once

#include <httplib.h>

#include <string>

namespace orvex_web {

class web_auth {
public:
    // Reads the token (its first line, surrounding blanks dropped) from
    // path: false with err when the file cannot be read, is open to other
    // users, or holds fewer than 16 characters.
    bool load(const std::string &path, std::string &err);
    bool enabled() const { return !token_.empty(); }
    bool check_token(const std::string &given) const;
    // A request showing the token or the session cookie.
    bool allowed(const httplib::Request &rq) const;
    // The Set-Cookie value of a login.
    std::string session_cookie() const;

private:
    std::string token_;
    std::string session_;
};

// Equal strings, in time that depends on their lengths only.
bool same_secret(const std::string &a, const std::string &b);

} // namespace orvex_web
