#!/usr/bin/env bash
# A public header must compile on its own as C99 and as C++.
# check_header.sh HEADER [INCLUDE_DIR...]: the directories of the headers
# it includes (those of the libraries it depends on).
set -euo pipefail
h=$1; shift
inc=()
for d in "$@"; do inc+=("-I$d"); done
cc=${CC:-cc}
cxx=${CXX:-c++}
printf '#include "%s"\nint main(void) { return 0; }\n' "$h" > /tmp/hdr_$$.c
trap 'rm -f /tmp/hdr_$$.c' EXIT
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic -fsyntax-only "${inc[@]}" -x c /tmp/hdr_$$.c
"$cxx" -std=c++20 -Wall -Wextra -Werror -fsyntax-only "${inc[@]}" -x c++ /tmp/hdr_$$.c
echo "ok: $h"
