#!/usr/bin/env bash
# Every example under examples/snippets/ appears in README.md exactly as the
# file holds it, so the README shows code that compiles and runs.
set -euo pipefail
root=$1
readme=$(cat "$root/README.md")
status=0
for f in "$root"/examples/snippets/*.c; do
  # Indented by four spaces in the README, as Markdown code.
  want=$(sed 's/^/    /; s/^    $//' "$f")
  if [[ "$readme" != *"$want"* ]]; then
    echo "README.md does not show $(basename "$f") as it is" >&2
    status=1
  fi
done
exit $status
