#!/usr/bin/env bash
# man_pages_test.sh PAGE PROGRAM [COMMAND...]: the installed manual page of
# PROGRAM renders without a warning, has its sections, a synopsis line for
# every COMMAND, and names every option the program's --help lists.
set -euo pipefail
page=$1 prog=$2
shift 2
[ -s "$page" ] || { echo "no page $page" >&2; exit 1; }
command -v man >/dev/null || { echo "man is not installed (scripts/deps.sh installs man-db)" >&2; exit 1; }
err=$(mktemp)
trap 'rm -f "$err"' EXIT
text=$(MANWIDTH=200 MAN_KEEP_FORMATTING= man --warnings -l "$page" 2>"$err") || { cat "$err" >&2; exit 1; }
[ ! -s "$err" ] || { echo "$page renders with warnings:" >&2; cat "$err" >&2; exit 1; }
for section in NAME SYNOPSIS DESCRIPTION OPTIONS EXAMPLES; do
  grep -q "^$section" <<<"$text" || { echo "$page has no $section" >&2; exit 1; }
done
synopsis=$(sed -n '/^SYNOPSIS/,/^DESCRIPTION/p' <<<"$text")
name=$(basename "$prog")
for cmd in "$@"; do
  grep -Eq "^ +$name .*(^| )$cmd( |$)" <<<"$synopsis" ||
    { echo "$page has no synopsis line for $cmd:" >&2; echo "$synopsis" >&2; exit 1; }
done
# Every option --help shows (long ones and -x short ones) is on the page.
help=$("$prog" --help)
options=$(grep -oE '(^|[][ (,|])--?[a-z][a-z0-9-]*' <<<"$help" | sed -E 's/^[][ (,|]//' | sort -u)
[ -n "$options" ] || { echo "$prog --help lists no option" >&2; exit 1; }
missing=
for o in $options; do
  grep -qF -e "$o" <<<"$text" || missing="$missing $o"
done
[ -z "$missing" ] || { echo "$page lacks options its --help lists:$missing" >&2; exit 1; }
