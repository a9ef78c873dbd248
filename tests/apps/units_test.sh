#!/usr/bin/env bash
# units_test.sh UNIT_DIR APPS_BIN WORK: the service units as installed (their
# ExecStart pointed at the built programs) pass systemd-analyze verify
# without a word, their manual pages included, and keep Type=notify and a
# restart on failure.
set -euo pipefail
units=$1 bin=$2 work=$3
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is missing (scripts/deps.sh installs systemd)" >&2; exit 1; }
rm -rf "$work" && mkdir -p "$work/man/man1"
for u in orvex-recorder.service orvex-capture@.service orvex-web.service; do
  sed -E "s|^ExecStart=[^ ]*/(orvex-[a-z]+)|ExecStart=$bin/\\1|" "$units/$u" >"$work/$u"
  grep -qx 'Type=notify' "$work/$u" || { echo "$u: not Type=notify" >&2; exit 1; }
  grep -qx 'Restart=on-failure' "$work/$u" || { echo "$u: no restart on failure" >&2; exit 1; }
done
for p in orvex-recorder orvex-capture orvex-web; do ln -s "$bin/$p.1" "$work/man/man1/$p.1"; done
out=$(MANPATH=$work/man systemd-analyze verify "$work/orvex-recorder.service" "$work/orvex-capture@cam1.service" \
  "$work/orvex-web.service" 2>&1) ||
  { echo "$out" >&2; exit 1; }
[ -z "$out" ] || { echo "systemd-analyze verify: $out" >&2; exit 1; }
echo "units verified"
