# Helpers of the shell tests, sourced after `set -euo pipefail`: a scratch
# directory removed on exit, waiting on a log line with a bound, starting
# the simulator, stopping a process. Each test prints its own failures.

# Exit status that CTest reads as "skipped" (SKIP_RETURN_CODE).
readonly kSkip=77

# Prints the message and ends the test as skipped.
skip() {
  echo "SKIP: $*"
  exit "$kSkip"
}

# Prints the message and fails the test.
die() {
  echo "FAIL: $*" >&2
  exit 1
}

# A scratch directory in $work; the processes listed in $pids are stopped
# and the directory removed on every way out. Logs named in $show_logs are
# printed when the test fails.
work=$(mktemp -d)
pids=""
show_logs=""
cleanup() {
  local status=$? pid log
  # The last started first: the service before the simulator.
  for pid in $(printf "%s\n" $pids | tac); do stop_pid "$pid"; done
  if ((status != 0 && status != kSkip)); then
    for log in $show_logs; do
      [ -s "$log" ] && { echo "== $(basename "$log")"; tail -n 60 "$log"; } >&2
    done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits until file $1 holds a line matching pattern $2; fails after $3
# seconds, or as soon as process $4 has ended.
wait_for() {
  local file=$1 pattern=$2 deadline=$((SECONDS + $3)) pid=$4
  while ((SECONDS < deadline)); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  grep -q -- "$pattern" "$file" 2>/dev/null && return 0
  echo "FAIL: gave up waiting for \"$pattern\" in $(basename "$file")" >&2
  return 1
}

# Waits up to $2 seconds for child process $1 to end; sets $exit_status.
wait_exit() {
  local pid=$1 deadline=$((SECONDS + $2))
  while ((SECONDS < deadline)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$pid" 2>/dev/null && return 1
  exit_status=0
  wait "$pid" 2>/dev/null || exit_status=$?
  return 0
}

# SIGTERM, five seconds to go, then SIGKILL.
stop_pid() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  wait_exit "$pid" 5 && return 0
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# Starts the simulator ($1) on a free port, its log in $work/sim.log; sets
# $sim_port.
start_sim() {
  "$1" --port 0 --word-delay-ms 0 2>"$work/sim.log" &
  pids="$pids $!"
  show_logs="$show_logs $work/sim.log"
  wait_for "$work/sim.log" "listening on 127.0.0.1:" 10 "$!"
  sim_port=$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/sim.log" | head -n1)
}
