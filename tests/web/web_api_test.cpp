// The API as a client sees it: the status the recorder gives, JSON errors
// for unknown paths, methods and bad requests.
#include <gtest/gtest.h>

#include "web_proc.h"

using webtest::json;

TEST(web_api, status_answers_with_the_recorders_channels) {
    webtest::stack s("st");
    ASSERT_TRUE(s.ready()) << s.web_log();
    auto c = s.client();
    auto r = c.Get("/api/status");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
    json j = webtest::body_json(r);
    ASSERT_TRUE(j.is_object()) << r->body;
    ASSERT_EQ(j["channels"].size(), 2u) << r->body;
    for (const json &ch : j["channels"]) {
        EXPECT_GT(ch["segments"].get<uint64_t>(), 0u);
        EXPECT_GE(ch["first"].get<uint64_t>(), 1766400000000u);
        EXPECT_GT(ch["last"].get<uint64_t>(), ch["first"].get<uint64_t>());
    }
    EXPECT_EQ(j["store"]["image"], s.store());
    EXPECT_GT(j["store"]["clusters_total"].get<uint32_t>(), 0u);
    EXPECT_TRUE(j["protected"]["video"].is_array()) << r->body;
    EXPECT_GE(j["bus"]["queues"].get<uint32_t>(), 2u);
}

TEST(web_api, errors_are_json_with_their_status) {
    webtest::stack s("er", {}, {});
    ASSERT_TRUE(s.ready()) << s.web_log();
    auto c = s.client();
    struct probe {
        const char *method, *path;
        int status;
    };
    for (const probe &p : {probe{"GET", "/nope", 404}, probe{"GET", "/../etc/passwd", 404},
                           probe{"GET", "/api/status/../../x", 404}, probe{"DELETE", "/api/status", 405},
                           probe{"POST", "/api/status", 405}}) {
        httplib::Request rq;
        rq.method = p.method;
        rq.path = p.path;
        auto r = c.send(rq);
        ASSERT_TRUE(r) << p.path;
        EXPECT_EQ(r->status, p.status) << p.method << " " << p.path;
        json j = webtest::body_json(r);
        EXPECT_EQ(j["error"]["status"], p.status) << r->body;
        EXPECT_TRUE(j["error"]["message"].is_string()) << r->body;
    }
}

TEST(web_api, a_listener_beyond_loopback_needs_a_token) {
    // Refused at start without one (exit 2, before anything listens).
    auto r = tooltest::run(tooltest::quote(rectest::k_bin + "/orvex-web") + " --bus nobus_x --listen 0.0.0.0:0");
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("needs an access token"), std::string::npos) << r.err;

    const std::string dir = rectest::k_out + "/" + rectest::unique_key("tk");
    std::filesystem::create_directories(dir);
    const std::string token = "s3cret-token-of-the-test-0123456789";
    // A token file others may read is refused, as is a short token.
    {
        const std::string p = webtest::secret_file(dir, token);
        chmod(p.c_str(), 0644);
        r = tooltest::run(tooltest::quote(rectest::k_bin + "/orvex-web") + " --bus nobus_x --token-file " + p);
        EXPECT_EQ(r.code, 2) << r.err;
        webtest::secret_file(dir, "short");
        r = tooltest::run(tooltest::quote(rectest::k_bin + "/orvex-web") + " --bus nobus_x --token-file " + p);
        EXPECT_EQ(r.code, 2) << r.err;
    }
    webtest::stack s("tk", {"--token-file", webtest::secret_file(dir, token)}, {});
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(s.ready()) << s.web_log();
    auto c = s.client();
    auto no = c.Get("/api/status");
    ASSERT_TRUE(no);
    EXPECT_EQ(no->status, 401);
    EXPECT_EQ(webtest::body_json(no)["error"]["status"], 401);
    auto wrong = c.Get("/api/status", {{"Authorization", "Bearer " + token + "x"}});
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
    auto ok = c.Get("/api/status", {{"Authorization", "Bearer " + token}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200) << ok->body;

    // The form: a wrong token is refused, the right one sets a cookie that
    // opens the API and does not hold the token.
    auto bad = c.Post("/login", "token=nope", "application/x-www-form-urlencoded");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 401);
    auto in = c.Post("/login", "token=" + token, "application/x-www-form-urlencoded");
    ASSERT_TRUE(in);
    EXPECT_EQ(in->status, 303);
    const std::string cookie = in->get_header_value("Set-Cookie");
    ASSERT_NE(cookie.find("orvex_session="), std::string::npos) << cookie;
    EXPECT_EQ(cookie.find(token), std::string::npos);
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    auto with = c.Get("/api/status", {{"Cookie", cookie.substr(0, cookie.find(';'))}});
    ASSERT_TRUE(with);
    EXPECT_EQ(with->status, 200) << with->body;
    auto form = c.Get("/login");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->status, 200);
}

TEST(web_api, protect_and_unprotect_go_to_the_recorder) {
    webtest::stack s("pr");
    ASSERT_TRUE(s.ready()) << s.web_log();
    auto c = s.client();
    const std::string range = "channel=video&from=" + std::to_string(webtest::k_base + 1000) +
                              "&to=" + std::to_string(webtest::k_base + 2000);
    auto p = c.Post("/api/protect?" + range, "", "text/plain");
    ASSERT_TRUE(p);
    ASSERT_EQ(p->status, 200) << p->body;
    json j = webtest::body_json(p);
    EXPECT_TRUE(j["protected"].get<bool>());
    EXPECT_GE(j["clusters"].get<uint32_t>(), 1u);
    // Whole clusters: the span covers the range.
    EXPECT_LE(j["first"].get<uint64_t>(), webtest::k_base + 1000);
    EXPECT_GE(j["last"].get<uint64_t>(), webtest::k_base + 2000);

    json st = webtest::body_json(c.Get("/api/status"));
    ASSERT_EQ(st["protected"]["video"].size(), 1u) << st.dump();
    EXPECT_TRUE(st["protected"]["audio"].empty()) << st.dump();
    json rec = webtest::body_json(c.Get("/api/recordings?channel=video&from=" + std::to_string(webtest::k_base) +
                                        "&to=" + std::to_string(webtest::k_base + 10000)));
    ASSERT_EQ(rec["protected"].size(), 1u) << rec.dump();
    EXPECT_LE(rec["protected"][0]["from"].get<uint64_t>(), webtest::k_base + 1000);
    auto m = c.Get("/metrics");
    ASSERT_TRUE(m);
    EXPECT_NE(m->body.find("\norvex_store_protected_clusters " + std::to_string(j["clusters"].get<uint32_t>()) + "\n"),
              std::string::npos) << m->body;

    auto u = c.Post("/api/unprotect?" + range, "", "text/plain");
    ASSERT_TRUE(u);
    ASSERT_EQ(u->status, 200) << u->body;
    EXPECT_FALSE(webtest::body_json(u)["protected"].get<bool>());
    st = webtest::body_json(c.Get("/api/status"));
    EXPECT_TRUE(st["protected"]["video"].empty()) << st.dump();

    // Only POST changes anything; a bad range changes nothing.
    auto g = c.Get("/api/protect?" + range);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->status, 405);
    auto bad = c.Post("/api/protect?channel=video&from=5", "", "text/plain");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(webtest::body_json(bad)["error"]["status"], 400);
}

// A capture run an hour before the one the store holds (the wall clock set
// back between them) is stored after it and marked: the recordings list
// the mark as a clock step where the second run begins, one run, no gap.
TEST(web_api, recordings_list_the_clock_step_the_recorder_marked) {
    webtest::stack s("cs", {}, {webtest::k_base, webtest::k_base - 3600000});
    ASSERT_TRUE(s.ready()) << s.web_log();
    auto c = s.client();
    for (const char *channel : {"video", "audio"}) {
        SCOPED_TRACE(channel);
        json rec = webtest::body_json(c.Get(std::string("/api/recordings?channel=") + channel + "&from=" +
                                            std::to_string(webtest::k_base) + "&to=" +
                                            std::to_string(webtest::k_base + 20000)));
        ASSERT_EQ(rec["clock_steps"].size(), 1u) << rec.dump();
        const uint64_t at = rec["clock_steps"][0]["at"].get<uint64_t>();
        EXPECT_GE(at, webtest::k_base + webtest::k_demo_ms);
        EXPECT_LT(at, webtest::k_base + webtest::k_demo_ms + 100);
        EXPECT_EQ(rec["runs"].size(), 1u) << rec.dump();
        EXPECT_TRUE(rec["gaps"].empty()) << rec.dump();
    }
}
