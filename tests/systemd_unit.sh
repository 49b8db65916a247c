#!/usr/bin/env bash
# examples/tradeloom-openai.service, with ExecStart on the built service:
# `systemd-analyze verify` accepts it without a word (unknown or misspelt
# keys are only warnings), and `systemd-analyze security` rates its
# exposure at 2.0 or less.
#
#   systemd_unit.sh SOURCE_DIR TRADELOOM_OPENAI
set -euo pipefail
src=$1 bin=$2
. "$(dirname "$0")/shell_util.sh"

command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed (scripts/setup installs systemd)"

# The unit keeps its name: the credentials' directory is named after it.
unit=$work/tradeloom-openai.service
sed "s|^ExecStart=/usr/bin/tradeloom-openai |ExecStart=$bin |" "$src/examples/tradeloom-openai.service" >"$unit"
grep -q "^ExecStart=$bin -config /etc/tradeloom/openai.yml\$" "$unit" || die "no ExecStart to rewrite: $(grep ExecStart "$unit")"

status=0
systemd-analyze verify "$unit" >"$work/verify.out" 2>"$work/verify.err" || status=$?
if ((status != 0)) || [ -s "$work/verify.err" ]; then
  cat "$work/verify.out" "$work/verify.err"
  die "systemd-analyze verify: exit status $status"
fi

systemd-analyze security --offline=yes --threshold=20 "$unit" >"$work/security.out" 2>&1 || {
  grep -E '✗|exposure' "$work/security.out"
  die "systemd-analyze security: exposure over 2.0"
}
grep 'Overall exposure' "$work/security.out"
