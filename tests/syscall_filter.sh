#!/usr/bin/env bash
# The service stays inside the sandbox of its unit: run under strace against
# the simulator, through a turn with a tool call, a scrape of its metrics,
# notify messages and a stop by SIGTERM,
# it makes only system calls that SystemCallFilter= allows (@system-service
# without @privileged and @resources), opens only sockets of the families
# RestrictAddressFamilies= allows, and never asks for memory both writable
# and executable (MemoryDenyWriteExecute=).
#
#   syscall_filter.sh TRADELOOM_OPENAI TRADELOOM_SIM TRADELOOM_CHAT
set -euo pipefail
bin=$1 sim=$2 chat=$3
. "$(dirname "$0")/shell_util.sh"

command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed (scripts/setup installs systemd)"
command -v strace >/dev/null || skip "strace is not installed (scripts/setup installs it)"
strace -f -o /dev/null true 2>/dev/null || skip "strace cannot trace here (no ptrace)"
if objdump -p "$bin" | grep -E 'NEEDED +lib(a|t|ub)san' >/dev/null; then
  skip "$(basename "$bin") is built with a sanitizer, whose run-time makes system calls of its own"
fi

# The system calls of a group, its nested groups expanded.
expand() {
  local entry
  for entry in $(systemd-analyze syscall-filter "$1" | awk 'NR > 1 && $1 !~ /^#/ { print $1 }'); do
    if [[ $entry == @* ]]; then expand "$entry"; else echo "$entry"; fi
  done
}
expand @system-service | sort -u >"$work/system-service"
{ expand @privileged; expand @resources; } | sort -u >"$work/denied"
comm -23 "$work/system-service" "$work/denied" >"$work/allowed"
grep -qx read "$work/allowed" && grep -qx epoll_wait "$work/allowed" && ! grep -qx setrlimit "$work/allowed" ||
  die "the allowed set looks wrong ($(wc -l <"$work/allowed") calls)"

start_sim "$sim"
bus="ws://127.0.0.1:$sim_port/ws"
cat >"$work/config.yml" <<YAML
tradeloom_ws_url: $bus
tradeloom_api_key: ""
name: openai
openai:
  api_key: sim-key
YAML
echo "admin_listen: 127.0.0.1:0" >>"$work/config.yml"

# As systemd starts it: a notify socket and a watchdog. Nothing listens on
# the socket, so the messages are lost, but their system calls are made.
env TRADELOOM_API_KEY= OPENAI_API_KEY= OPENAI_BASE_URL="http://127.0.0.1:$sim_port/v1/" \
  NOTIFY_SOCKET="$work/notify" WATCHDOG_USEC=2000000 \
  strace -f -qq -o "$work/trace" "$bin" -config "$work/config.yml" >"$work/service.out" 2>"$work/service.log" &
traced=$!
pids="$pids $traced"
show_logs="$show_logs $work/service.log"
# strace's first line is the service's execve, by the service's pid: that
# is the process to stop (strace only follows it).
wait_for "$work/trace" "execve(" 10 "$traced"
service=$(awk 'NR == 1 { print $1 }' "$work/trace")
pids="$pids $service"
wait_for "$work/sim.log" "openai#[0-9]* sub agent.openai.>" 60 "$traced"

timeout 90 "$chat" --url "$bus" --thread "sandbox-$$" --timeout 60 "Which routes are configured on the platform?" \
  >"$work/chat.out" 2>&1 || {
  cat "$work/chat.out"
  die "the turn failed"
}
grep -q "sim rest: GET /routes " "$work/sim.log" || {
  cat "$work/chat.out"
  die "the turn made no tool call"
}

wait_for "$work/service.log" "admin: listening on " 10 "$traced"
address=$(sed -n 's/.*admin: listening on \([^ ]*\).*/\1/p' "$work/service.log" | head -n1)
curl -fsS --max-time 10 "http://$address/metrics" >"$work/metrics" || die "GET http://$address/metrics failed"
grep -q '^tradeloom_openai_' "$work/metrics" || die "/metrics has no tradeloom_openai_ series"

kill -TERM "$service"
wait_exit "$traced" 20 || die "the service did not stop within 20s of SIGTERM"
((exit_status == 0)) || die "the service ended with status $exit_status"
grep -q "openai: stopped" "$work/service.log" || die "no stop line"

# Each line is "PID name(args) = result" or "PID <... name resumed> ...".
sed -E 's/^[0-9]+ +//' "$work/trace" | grep -oE '^[a-z_][a-z0-9_]*\(' | tr -d '(' | sort -u >"$work/used"
failed=0
if outside=$(comm -23 "$work/used" "$work/allowed") && [ -n "$outside" ]; then
  echo "System calls outside SystemCallFilter=:" $outside
  for name in $outside; do grep -E "^[0-9]+ +$name\(" "$work/trace" | head -n3; done
  failed=1
fi
families=$(grep -oE '^[0-9]+ +socket\(AF_[A-Z0-9]+' "$work/trace" | sed 's/.*(//' | sort -u)
[ -n "$families" ] || die "no socket in the trace"
if other=$(grep -vxE 'AF_UNIX|AF_INET|AF_INET6|AF_NETLINK' <<<"$families"); then
  echo "Socket families outside RestrictAddressFamilies=:" $other
  failed=1
fi
if wx=$(grep -E '^[0-9]+ +(mmap\(.*PROT_WRITE\|PROT_EXEC|(pkey_)?mprotect\(.*PROT_EXEC)' "$work/trace"); then
  echo "Memory asked writable and executable, or made executable later (MemoryDenyWriteExecute=):"
  head -n5 <<<"$wx"
  failed=1
fi
((failed == 0)) || die "the service steps outside its unit's sandbox"
echo "$(wc -l <"$work/used") distinct system calls, all allowed; socket families:" $families
