// Attaching to a live bus, and its dump as text.
#include <cstring>

#include "bus_tool.h"
#include "prog_log.h"

namespace orvex_tool {

// Takes a command line's KEY to an attached list and reads that list's dump as text. the_key
// checks the word, the bus constructor attaches with it and turns each refusal code into a message
// and an exit code, and dump_text then works on the handle the bus holds until its destructor
// gives it back.
std::string the_key(const args &a) {
    if (a.positional().size() != 1) fail(exit_usage, "takes one KEY");
    const std::string &k = a.positional()[0];
    if (k.empty()) fail(exit_usage, "KEY is empty");
    if (k.size() > MMQ_KEY_MAX) fail(exit_usage, "KEY is longer than " + std::to_string(MMQ_KEY_MAX) + " characters");
    if (k.find('/') != std::string::npos) fail(exit_usage, "KEY cannot hold '/'");
    return k;
}

bus::bus(const std::string &key) : key_(key) {
    int32_t why = 0;
    {
        // A refusal is told below in words, with its exit code.
        orvex_log::held_lines attach;
        // The inner block ends the hold before any refusal is reported below. A successful attach
        // does not drop, so its held lines are printed when the block closes.
        list_ = mmq_list_attach(key.c_str(), &why);
        if (!list_) attach.drop();
    }
    if (list_) return;
    switch (why) {
    case MMQ_ATTACH_BAD_KEY: fail(exit_usage, "'" + key + "' cannot be the key of a bus");
    case MMQ_ATTACH_NO_LIST: fail(exit_no_bus, "no bus with the key '" + key + "': no live process holds one");
    case MMQ_ATTACH_DENIED:
        fail(exit_failed, "the bus '" + key + "' cannot be opened: permission denied (it belongs to another user)");
    case MMQ_ATTACH_PLANTED:
        fail(exit_failed, "the bus '" + key + "' cannot be opened: a name under its key in /dev/shm is a link, a "
                          "directory or another kind of file a bus never makes");
    case MMQ_ATTACH_DAMAGED:
        fail(exit_bus_damaged, "the bus '" + key + "' is damaged: its map is not that of a queue list");
    case MMQ_ATTACH_LOCK:
        fail(exit_failed, "the lock of the bus '" + key + "' was not had within 1 s (a holder may be stuck)");
    default: fail(exit_failed, "the bus '" + key + "' cannot be attached (out of memory)");
    }
}

bus::~bus() {
    if (list_) mmq_list_destroy(list_);
}

std::string dump_text(const bus &b, const std::vector<std::string> &words, uint32_t start, uint32_t counts,
                      uint32_t limit, bool *stopped) {
    std::vector<std::string> w = words;
    // These pointers lead into the strings of w, so w must be complete before the loop and stay
    // unchanged until mmq_dump returns.
    std::vector<char *> argv;
    for (auto &s : w) argv.push_back(s.data());
    std::string buf(limit, '\0');
    const int32_t n = mmq_dump(b.list(), int32_t(argv.size()), argv.data(), buf.data(), nullptr, start, counts, limit);
    if (n < 0) fail(exit_failed, "the dump of the bus '" + b.key() + "' failed");
    if (n == 0) fail(exit_failed, "the lock of the bus '" + b.key() + "' was not had within 1 s (a holder may be stuck)");
    // The count is capped at the buffer's size, since resizing to a larger one would append zero
    // bytes to the text.
    buf.resize(size_t(n) < buf.size() ? size_t(n) : buf.size());
    // The list's lines end with "\r\n"; a terminal tool's with "\n".
    std::string out;
    out.reserve(buf.size());
    // Only a '\r' directly before a '\n' goes: "a\r\nb" becomes "a\nb", while a lone '\r' stays.
    for (size_t i = 0; i < buf.size(); ++i)
        if (!(buf[i] == '\r' && i + 1 < buf.size() && buf[i + 1] == '\n')) out += buf[i];
    if (stopped) *stopped = out.find("]end-----total-matched-counts[") == std::string::npos;
    return out;
}

} // namespace orvex_tool
