#!/usr/bin/env bash
exec "$(dirname "$0")/pack_seeds.sh" "$1" json
