# Shared by the viewer scenarios in bench/scenarios: the relay simulator's QUIC endpoint on
# loopback and the real program in tmux (200x50) subscribed to it. Source it, then call
# viewer_session_start with the simulator's options; viewer_session_stop quits the viewer (q) and
# stops the simulator. Needs $build (the build folder) and $work (a scratch folder); with KEEP_LOG
# set, the viewer's log is kept there.

viewer="$build/src/bin/tarnwell-tui"
sim="$build/tools/relay-sim/relay-sim"
socket="tarnwell-bench-$$"
ticks=$(getconf CLK_TCK)
sim_pid=""
viewer_pid=""

# CPU ticks (user + system) a process has used so far.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
# Resident memory of a process in kB, now and at its peak.
rss_kb() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
peak_rss_kb() { awk '/VmHWM/ {print $2}' "/proc/$1/status"; }
# The book's update count as the screen shows it.
screen_updates() {
  tmux -L "$socket" capture-pane -p -t main | { grep -o 'Updates: [0-9]*' || true; } | head -1
}

viewer_session_start() {
  local max_seconds="$1"; shift
  "$sim" --quic-port 0 --cert-dir "$work/certs" --max-seconds "$max_seconds" "$@" >"$work/sim.out" &
  sim_pid=$!
  for _ in $(seq 100); do grep -q '^ready' "$work/sim.out" && break; sleep 0.05; done
  local url; url=$(sed -n 's/^quic //p' "$work/sim.out")
  mkdir -p "$work/home"
  tmux -L "$socket" -f /dev/null new-session -d -s main -x 200 -y 50 -e LANG=C.UTF-8 -e TERM=xterm-256color \
    "SSL_CERT_FILE=$work/certs/ca.pem HOME=$work/home exec $viewer LOAD --quic-url $url \
      --log-file $work/viewer.log"
  tmux -L "$socket" pipe-pane -o -t main "cat > $work/tty.bytes"
  sleep 3
  viewer_pid=$(tmux -L "$socket" display-message -p -t main '#{pane_pid}')
}

viewer_session_stop() {
  tmux -L "$socket" send-keys -t main q
  sleep 0.5
  tmux -L "$socket" kill-server 2>/dev/null || true
  [ -n "$sim_pid" ] && { kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; }
  sim_pid=""
}

viewer_session_cleanup() {
  [ -n "${KEEP_LOG:-}" ] && cp "$work/viewer.log" "$KEEP_LOG" 2>/dev/null
  tmux -L "$socket" kill-server 2>/dev/null || true
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  rm -rf "$work"
}
