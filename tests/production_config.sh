#!/usr/bin/env bash
# examples/openai.yml, the configuration the package installs, reads both
# keys from the credentials the unit loads: with its /run/credentials paths
# moved to a scratch directory holding the two key files, the service starts
# against the simulator and takes its place on the bus; without either file
# it does not start, naming that file. The unit's stop timeout covers the
# configuration's grace.
#
#   production_config.sh SOURCE_DIR TRADELOOM_OPENAI TRADELOOM_SIM
set -euo pipefail
src=$1 bin=$2 sim=$3
. "$(dirname "$0")/shell_util.sh"

unit=$src/examples/tradeloom-openai.service
credentials=/run/credentials/tradeloom-openai.service

# The unit gives a stop the grace the configuration asks for, and a second more.
grace_ms=$(sed -n 's/^stop_grace_ms: *\([0-9]*\) *$/\1/p' "$src/examples/openai.yml")
stop_sec=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s$/\1/p' "$unit")
[ -n "$grace_ms" ] && [ -n "$stop_sec" ] && ((stop_sec * 1000 >= grace_ms + 2000)) ||
  die "TimeoutStopSec=${stop_sec:-?}s leaves no room for stop_grace_ms: ${grace_ms:-?}"

# The credentials the unit loads, each as a key file in the scratch directory.
mkdir "$work/credentials"
names=$(sed -n 's/^LoadCredential=\([^:]*\):.*/\1/p' "$unit")
[ "$(echo "$names" | sort)" = "$(printf '%s\n' openai-api-key tradeloom-api-key)" ] ||
  die "the unit loads the credentials \"$names\", not openai-api-key and tradeloom-api-key"
for name in $names; do echo "key-$name" >"$work/credentials/$name"; done

start_sim "$sim"
sed -e "s|$credentials/|$work/credentials/|g" \
  -e "s|^tradeloom_ws_url:.*|tradeloom_ws_url: ws://127.0.0.1:$sim_port/ws|" \
  -e "s|^admin_listen:.*|admin_listen: 127.0.0.1:0|" \
  "$src/examples/openai.yml" >"$work/openai.yml"
for name in $names; do
  grep -q "\${file:$work/credentials/$name}" "$work/openai.yml" || die "examples/openai.yml does not read $credentials/$name"
done
! grep -v "^ *#" "$work/openai.yml" | grep /run/credentials >/dev/null ||
  die "examples/openai.yml reads other credentials: $(grep -v "^ *#" "$work/openai.yml" | grep /run/credentials)"

# The keys come from the files only; the model is the simulator's.
run_env=(TRADELOOM_API_KEY= OPENAI_API_KEY= OPENAI_BASE_URL="http://127.0.0.1:$sim_port/v1/")

env "${run_env[@]}" "$bin" -config "$work/openai.yml" 2>"$work/service.log" &
service=$!
pids="$pids $service"
show_logs="$show_logs $work/service.log"
# The bootstrap is done, the OpenAI key accepted, and the service subscribed.
wait_for "$work/sim.log" "openai#[0-9]* sub agent.openai.>" 30 "$service"
grep -q "openai: starting .* name=openai" "$work/service.log" || die "no start line"
stop_pid "$service"
grep -q "openai: stopped" "$work/service.log" || die "the service did not stop cleanly"

for name in $names; do
  mv "$work/credentials/$name" "$work/away"
  status=0
  env "${run_env[@]}" timeout 20 "$bin" -config "$work/openai.yml" 2>"$work/missing.log" || status=$?
  mv "$work/away" "$work/credentials/$name"
  [ "$status" = 1 ] || die "without $name: exit status $status, not 1: $(cat "$work/missing.log")"
  grep -q "openai: config: .*$work/credentials/$name" "$work/missing.log" ||
    die "without $name, the log does not name it: $(cat "$work/missing.log")"
done
echo "examples/openai.yml reads both keys from the unit's credentials"
