// dump: the store's run-time dump of what is in memory after opening,
// with readers opened on the clusters asked for.
#include <algorithm>
#include <cstdio>

#include "cli_json.h"
#include "store_rec.h"
#include "tool.h"

namespace orvex_tool {

// Shows the storage library's own dump of an opened store, as plain text or wrapped in JSON. The
// clusters named by --open are opened for reading first and stay open until the dump is taken. The
// tool's options are then rebuilt as a word list for the library, and the handles are closed
// before the result is judged.
int cmd_dump(int argc, char **argv) {
    args a(argc, argv, {"--type", "--filter", "--open"}, {"--force", "--verbose", "-v", "--help-dump", "--json"});
    if (a.positional().size() != 1) fail(exit_usage, "dump takes one IMAGE");
    image img(a.positional()[0], image::look, a.flag("--force"));
    std::vector<smss_cluster_hdl *> open;
    std::string list = a.opt("--open");
    const uint32_t n = img.info().total_cluster_num;
    // The <= lets a trailing comma through as one more, empty item, so parse_uint gets to see it.
    // For "3,5" p goes 0, 2, 4 and the loop ends, as 4 is past the size 3.
    for (size_t p = 0; !list.empty() && p <= list.size();) {
        size_t q = list.find(',', p);
        if (q == std::string::npos) q = list.size();
        uint64_t cid = parse_uint("--open", list.substr(p, q - p), UINT32_MAX);
        if (cid < 2 || cid >= n) fail(exit_usage, "--open takes data clusters, 2 to " + std::to_string(n - 1));
        smss_cluster_hdl *r = smss_cluster_open(img.dev(), uint32_t(cid), 'r');
        if (!r)
            fail(exit_damaged, "cluster " + std::to_string(cid) + " cannot be opened: " +
                                   orvex_rec::store_err(smss_last_err(img.dev())));
        open.push_back(r);
        p = q + 1;
    }
    std::vector<std::string> text;
    if (a.flag("--help-dump")) text.push_back("--help");
    if (a.has("--type")) text.insert(text.end(), {"--type", a.opt("--type")});
    if (a.has("--filter")) text.insert(text.end(), {"--filter", a.opt("--filter")});
    std::vector<char *> words;
    // These pointers reach into the strings of text, so text must not grow or change until the
    // dump has returned.
    for (auto &t : text) words.push_back(t.data());
    // All option words, the default window; to standard output, or as the
    // lines of a JSON object.
    std::fflush(stdout);
    std::string buf;
    if (a.flag("--json")) buf.assign(1u << 20, '\0');
    int32_t r = smss_runtime_dump(img.dev(), uint32_t(words.size()), words.data(), buf.empty() ? nullptr : buf.data(),
                                  nullptr, 0, 0, uint32_t(buf.size()));
    for (auto *h : open) smss_cluster_close(img.dev(), h);
    if (r < 0) fail(exit_failed, "the dump failed: " + orvex_rec::store_err(r));
    if (a.flag("--json")) {
        // r is known not to be negative here; the smaller of the two sizes keeps the unused zero
        // bytes out of the lines.
        buf.resize(std::min(buf.size(), size_t(r)));
        print_json(json{{"image", a.positional()[0]}, {"lines", text_lines(buf)}});
    }
    return exit_ok;
}

} // namespace orvex_tool
