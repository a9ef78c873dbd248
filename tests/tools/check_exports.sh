#!/usr/bin/env bash
# Compares the dynamic symbols a shared library defines with the global
# entries of its version script: both lists must be equal.
set -euo pipefail
lib=$1 map=$2
want=$(sed -n '/global:/,/local:/p' "$map" | grep -v -E 'global:|local:' | tr -d ' \t;' | grep -v '^$' | sort -u)
have=$(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | grep -v '^$' | sort -u)
if [ "$want" != "$have" ]; then
  echo "exported symbols of $lib differ from $map" >&2
  diff <(echo "$want") <(echo "$have") >&2 || true
  exit 1
fi
echo "$(echo "$have" | wc -l) symbols, as listed"
