#!/usr/bin/env bash
# pack_seeds.sh CORPUS_DIR decode|json: the fixture records as message
# blocks (fuzz_pack_decode) or JSON texts (fuzz_json_import).
set -euo pipefail
out=$1 which=$2
build=$(cd "$out/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/decode" "$tmp/json"
"$build/fuzzers/basekit_pack_seed_writer" "$tmp/decode" "$tmp/json"
cp "$tmp/$which"/* "$out"/
