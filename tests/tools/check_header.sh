#!/usr/bin/env bash
# A public header must compile on its own as C99 and as C++.
set -euo pipefail
h=$1
cc=${CC:-cc}
cxx=${CXX:-c++}
printf '#include "%s"\nint main(void) { return 0; }\n' "$h" > /tmp/hdr_$$.c
trap 'rm -f /tmp/hdr_$$.c' EXIT
"$cc" -std=c99 -Wall -Wextra -Werror -pedantic -fsyntax-only -x c /tmp/hdr_$$.c
"$cxx" -std=c++20 -Wall -Wextra -Werror -fsyntax-only -x c++ /tmp/hdr_$$.c
echo "ok: $h"
