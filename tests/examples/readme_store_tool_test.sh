#!/usr/bin/env bash
# readme_store_tool_test.sh ROOT TOOL DIR: runs the orvex-store commands the
# README shows (indented or in a sh block), in order, with the built tool,
# each to a zero status.
set -euo pipefail
root=$1 tool=$2 dir=$3
rm -rf "$dir" && mkdir -p "$dir"
cmds=$(awk '/^## The store tool/{on=1; next} /^## /{on=0} on && /^(    )?orvex-store /{sub(/^    /, ""); print}' "$root/README.md")
[ -n "$cmds" ] || { echo "no orvex-store commands found in README.md" >&2; exit 1; }
n=0
while IFS= read -r line; do
  line=${line//examples\/data/$root/examples/data}
  (cd "$dir" && eval "\"$tool\"${line#orvex-store}") >"$dir/out.$n" 2>&1 || {
    echo "README command failed: $line" >&2; cat "$dir/out.$n" >&2; exit 1; }
  n=$((n + 1))
done <<<"$cmds"
echo "$n README commands ran"
