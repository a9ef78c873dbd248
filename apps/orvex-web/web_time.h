// Times as the API shows them: milliseconds since 1970 (as stored) and
// the same in UTC text.
#pragma once

#include <cstdint>
#include <string>

namespace orvex_web {

// "2027-01-03T21:10:13.123Z".
std::string utc_text(uint64_t ms);

} // namespace orvex_web
