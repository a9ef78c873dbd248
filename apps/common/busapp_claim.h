// One component per queue id on a bus: a claim the kernel drops when its
// process ends, however it ends.
#pragma once

#include <cstdint>
#include <string>

namespace busapp_claim {

// A listening socket in the abstract namespace named after key and id (no
// file is made, nothing is left behind). Its descriptor, or -1 with why
// set: held names the process that serves the id ("pid 1234
// (orvex-recorder)"), else the system's reason.
int take(const char *key, uint32_t id, bool &held, std::string &why);

} // namespace busapp_claim
