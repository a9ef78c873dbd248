// The page's files as the program carries them: the table answers its
// own paths with their types and bytes, and nothing else.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "web_assets.h"

namespace {

// Checks the embedded asset table against the source files on disk and against paths it must
// refuse. The first test reads each expected file through this helper and compares it with what
// web_asset_find returns, then looks inside the page itself. The second passes near misses of real
// paths and expects null. A file that cannot be opened comes back here as an empty string, so
// callers must rule that out before comparing.
std::string file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(web_assets, the_table_holds_the_page_and_its_player_byte_for_byte) {
    const struct {
        const char *path, *type, *file;
    } cases[] = {
        {"/", "text/html; charset=utf-8", WEB_PAGE_SRC "/index.html"},
        {"/index.html", "text/html; charset=utf-8", WEB_PAGE_SRC "/index.html"},
        {"/app.js", "text/javascript; charset=utf-8", WEB_PAGE_SRC "/app.js"},
        {"/app.css", "text/css; charset=utf-8", WEB_PAGE_SRC "/app.css"},
        {"/hls.min.js", "text/javascript; charset=utf-8", WEB_HLS_JS},
    };
    for (const auto &c : cases) {
        const orvex_web::web_asset *a = orvex_web::web_asset_find(c.path);
        // Fatal, because the next lines read through the pointer.
        ASSERT_NE(a, nullptr) << c.path;
        EXPECT_EQ(a->type, c.type) << c.path;
        const std::string want = file(c.file);
        ASSERT_FALSE(want.empty()) << c.file;
        // A plain comparison keeps a mismatch short: the message gives both sizes instead of two
        // whole files.
        EXPECT_TRUE(a->body == want) << c.path << ": " << a->body.size() << " bytes, the file " << want.size();
    }
    // The page loads its player from the program, never from the network.
    const std::string_view page = orvex_web::web_asset_find("/")->body;
    EXPECT_NE(page.find("<script src=\"hls.min.js\"></script>"), std::string_view::npos);
    EXPECT_NE(page.find("name=\"viewport\""), std::string_view::npos);
    EXPECT_EQ(page.find("http"), std::string_view::npos);
}

TEST(web_assets, no_other_path_names_a_file) {
    // Lookup is by exact path: case, a query string, a doubled or trailing slash and percent
    // escapes all count as differences.
    for (const char *p : {"", "/index.htm", "/../index.html", "/app.js/", "//app.js", "/APP.JS", "/app.js?x=1",
                          "/page/app.js", "/hls.js", "/package.json", "/etc/passwd", "/%2e%2e/app.js"})
        EXPECT_EQ(orvex_web::web_asset_find(p), nullptr) << p;
}

} // namespace
