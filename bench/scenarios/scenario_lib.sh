# Shared by the load scenarios (sourced, not run): a scratch folder ($work) and a tmux socket name
# ($socket), removed at exit with the simulator the scenario started into $sim_pid; the viewer in
# tmux at 200x50, its CPU time and its screen. KEEP_LOG=FILE keeps the last viewer's log.

work=$(mktemp -d)
socket="tarnwell-bench-$$"
sim_pid=""
scenario_cleanup() {
  [ -n "${KEEP_LOG:-}" ] && cp "$work/viewer.log" "$KEEP_LOG" 2>/dev/null
  tmux -L "$socket" kill-server 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap scenario_cleanup EXIT

# Ends the simulator started into $sim_pid.
stop_sim() {
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=""
}

ticks=$(getconf CLK_TCK)

# User + system CPU ticks of a process.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Resident memory of a process in kB, now and at its peak.
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
peak_rss_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }

# The book's update count as the screen shows it, or 0.
screen_updates() {
  tmux -L "$socket" capture-pane -p -t main | { grep -o 'Updates: [0-9]*' || true; } | head -1 |
    awk '{print ($2 == "" ? 0 : $2)}'
}

# start_viewer PIN VIEWER ARGS...: the viewer in a fresh tmux session; PIN "pinned" runs it
# under taskset on CPU ${PIN_CPU:-0}. Sets $pid to the viewer's process id.
start_viewer() {
  local pin="$1"; shift
  local prefix=""
  [ "$pin" = pinned ] && prefix="taskset -c ${PIN_CPU:-0} "
  mkdir -p "$work/home"
  tmux -L "$socket" -f /dev/null new-session -d -s main -x 200 -y 50 \
    -e LANG=C.UTF-8 -e TERM=xterm-256color \
    "SSL_CERT_FILE=$work/certs/ca.pem HOME=$work/home exec $prefix$*"
  tmux -L "$socket" pipe-pane -o -t main "cat > $work/tty.bytes"
  sleep 0.5
  pid=$(tmux -L "$socket" display-message -p -t main '#{pane_pid}')
}

stop_viewer() {
  tmux -L "$socket" send-keys -t main q
  sleep 0.5
  tmux -L "$socket" kill-server 2>/dev/null || true
}

# The machine's load average, for the record of each run.
machine_load() { awk '{printf "load %s %s %s", $1, $2, $3}' /proc/loadavg; }
