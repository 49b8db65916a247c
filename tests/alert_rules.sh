#!/usr/bin/env bash
# examples/tradeloom-openai.rules.yml is a valid Prometheus rules file.
#
#   alert_rules.sh SOURCE_DIR
set -euo pipefail
src=$1
command -v promtool >/dev/null || {
  echo "SKIP: promtool is not installed (scripts/setup installs prometheus)"
  exit 77
}
promtool check rules "$src/examples/tradeloom-openai.rules.yml"
