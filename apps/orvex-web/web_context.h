// What the routes share: the options, the bus link, the store's path and
// the counters /metrics shows. Handlers run on several workers at once.
#pragma once

#include <string>

#include "web_auth.h"
#include "web_bus.h"
#include "web_clip.h"
#include "web_limits.h"
#include "web_runs.h"
#include "web_server.h"

namespace orvex_web {

struct web_context {
    web_limits limits;
    web_auth auth;
    bus_link bus;
    std::string store_override; // --store; else the image the recorder names in its status
    http_counts http;
    run_index runs;   // the runs of sealed clusters, kept
    clip_cache clips; // clips planned lately
    guarded_server *server = nullptr;

    // The image to read: --store, else the one the recorder's status
    // names (asked when none is known yet). Empty with err when neither.
    std::string store_path(std::string &err);
    std::string known_store;
    std::mutex mu;
};

} // namespace orvex_web
