#!/usr/bin/env bash
# Every example under examples/snippets/ appears in README.md exactly as the
# file holds it, so the README shows code that compiles and runs.
set -euo pipefail
root=$1
readme=$root/README.md
status=0
for f in "$root"/examples/snippets/*.c; do
  # Indented by four spaces in the README, as Markdown code.
  want=$(sed 's/^/    /; s/^    $//' "$f")
  if ! python3 - "$readme" "$want" <<'PY'
import sys
text = open(sys.argv[1]).read()
sys.exit(0 if sys.argv[2] in text else 1)
PY
  then
    echo "README.md does not show $(basename "$f") as it is" >&2
    status=1
  fi
done
exit $status
