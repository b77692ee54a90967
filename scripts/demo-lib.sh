# Shell functions shared by scripts/demo and the browser test of the overlay page: start the
# mock of Twitch, write a working directory for the daemon, start the daemon there.
# Source it from bash; nothing runs on its own. The functions set these globals:
#   MOCK_PID, MOCK_URL      after demo_start_mock (and MOCK_EVENTSUB_URL, its EventSub URL)
#   DAEMON_PID, DAEMON_PORT after demo_start_daemon
# The demo user matches the broadcaster that build/twitch-mock serves.

DEMO_USER_ID=90210417
DEMO_USER_LOGIN=cozycodecat
DEMO_USER_NAME=CozyCodeCat

demo_fail() {
  echo "$*" >&2
  return 1
}

# demo_start_mock MOCK_BIN LOG [ARGS...]: starts the mock on a free port of 127.0.0.1 and
# waits for the base URL it prints. Its standard error goes to LOG.
demo_start_mock() {
  local bin=$1 log=$2
  shift 2
  local urlfile
  urlfile=$(mktemp)
  MOCK_EVENTSUB_URL=
  # In a session of its own, like the daemon: a Ctrl-C reaches only the calling script, whose
  # trap then stops both in order (demo_stop).
  setsid "$bin" --port 0 "$@" >"$urlfile" 2>"$log" &
  MOCK_PID=$!
  MOCK_URL=
  local i
  for ((i = 0; i < 100; i++)); do
    # The second line first: once it is there, so is the first (a read of the first line
    # before the mock printed, then of the second after, would leave the base URL empty).
    MOCK_EVENTSUB_URL=$(sed -n 2p "$urlfile")
    MOCK_URL=$(head -n 1 "$urlfile")
    [ -n "$MOCK_EVENTSUB_URL" ] && break
    kill -0 "$MOCK_PID" 2>/dev/null || break
    sleep 0.1
  done
  rm -f "$urlfile"
  case $MOCK_URL in
    http://*) return 0 ;;
  esac
  kill "$MOCK_PID" 2>/dev/null  # never left running behind a failed start
  demo_fail "twitch-mock did not start; its log ($log):" || true
  cat "$log" >&2
  return 1
}

# demo_port_free PORT: true when nothing answers on 127.0.0.1:PORT.
demo_port_free() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# demo_write_dir DIR MOCK_URL PORT INTERVAL WITH_USER: writes DIR/settings.yml pointing the
# daemon at the mock, DIR/static/ from examples/static/, and (WITH_USER=1) DIR/.user.json
# with the signed-in demo user. The output tree already in DIR is left as it is.
demo_write_dir() {
  local dir=$1 mock=$2 port=$3 interval=$4 withUser=$5
  local src
  src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  mkdir -p "$dir/static" || return 1
  cp -R "$src/examples/static/." "$dir/static/" || return 1
  local state
  state=demo-$(od -An -tx1 -N8 /dev/urandom | tr -d ' \n')
  cat >"$dir/settings.yml" <<EOF
# Written by scripts/demo at every start: overlayfeed against the local mock of Twitch
# (build/twitch-mock), which accepts this made-up application.
client_id: "overlayfeed-demo"
client_secret: "overlayfeed-demo-secret"
redirect_url: "http://localhost:$port/callback"
verification_token: "$state"
webserver_port: "$port"
update_interval: $interval
max_followers: 0
max_subs: 0
twitch_api_url: "$mock"
twitch_id_url: "$mock"
EOF
  # The mock's EventSub WebSocket, so that follows and the rest arrive at once.
  if [ -n "${MOCK_EVENTSUB_URL:-}" ]; then
    echo "twitch_eventsub_url: \"$MOCK_EVENTSUB_URL\"" >>"$dir/settings.yml"
  fi
  # Label templates, written below labels/ beside the built-in labels.
  cat >>"$dir/settings.yml" <<'EOF'
labels:
  follower_goal.txt: "{followers.total} / 500 followers"
  now_playing.txt: "{stream.title|offline} ({stream.viewer_count|0} watching)"
EOF
  if [ "$withUser" = 1 ]; then
    # A zero expiry never expires; the mock takes any bearer token.
    (umask 077 && printf '%s\n' "{\"ID\":\"$DEMO_USER_ID\",\"Name\":\"$DEMO_USER_LOGIN\",\"DisplayName\":\"$DEMO_USER_NAME\",\"Token\":{\"access_token\":\"demo-access-token\",\"token_type\":\"bearer\",\"refresh_token\":\"demo-refresh-token\",\"expiry\":\"0001-01-01T00:00:00Z\"}}" >"$dir/.user.json") || return 1
    chmod 600 "$dir/.user.json"
  else
    rm -f "$dir/.user.json"
  fi
}

# demo_listen_port PID: the TCP port on which process PID listens (the first one found), read
# from /proc so that no other tool is needed.
demo_listen_port() {
  local pid=$1 fd link inodes=" " line
  for fd in /proc/"$pid"/fd/*; do
    link=$(readlink "$fd" 2>/dev/null) || continue
    case $link in socket:\[*\]) link=${link#socket:[}; inodes+="${link%]} " ;; esac
  done
  # Fields: sl local_address rem_address st ... inode (10th); st 0A is LISTEN.
  while read -r -a line; do
    [ "${line[3]:-}" = 0A ] || continue
    case $inodes in *" ${line[9]} "*) echo $((16#${line[1]##*:})); return 0 ;; esac
  done < <(cat /proc/net/tcp6 /proc/net/tcp 2>/dev/null)
  return 1
}

# demo_wait_daemon PID PORT: waits until the daemon answers "/" with "Hi!" (PORT 0: on the
# port it was given by the system; sets DAEMON_PORT). Fails when it ends first (a port taken
# meanwhile ends it with a fatal record) or after 30 s.
demo_wait_daemon() {
  local pid=$1 port=$2 i
  for ((i = 0; i < 300; i++)); do
    kill -0 "$pid" 2>/dev/null || return 1
    if [ "$2" = 0 ]; then port=$(demo_listen_port "$pid") || port=0; fi
    if [ "$port" != 0 ] &&
      [ "$(curl -s --max-time 1 "http://127.0.0.1:$port/" 2>/dev/null)" = "Hi!" ]; then
      # Still ours: a daemon that lost the port to another server has ended by now.
      kill -0 "$pid" 2>/dev/null || return 1
      DAEMON_PORT=$port
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# demo_start_daemon DAEMON_BIN DIR MOCK_URL INTERVAL WITH_USER LOG [PORT]: writes DIR (see
# demo_write_dir) and starts the daemon in it, on PORT when that is free, else on a free
# port it picks; retries with another port when the daemon cannot listen. PORT 0 lets the
# system choose (the redirect URL then names port 0: no sign-in). LOG "-" leaves the
# daemon's log on this terminal. Sets DAEMON_PID and DAEMON_PORT.
demo_start_daemon() {
  local bin=$1 dir=$2 mock=$3 interval=$4 withUser=$5 log=$6 want=${7:-}
  local attempt port
  bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
  for ((attempt = 0; attempt < 8; attempt++)); do
    if [ "$want" = 0 ]; then
      port=0
    elif [ -n "$want" ] && [ "$attempt" = 0 ] && demo_port_free "$want"; then
      port=$want
    else
      # Below Linux's ephemeral range, so that no port-0 listener of a test takes it.
      port=$((20000 + RANDOM % 12000))
      demo_port_free "$port" || continue
    fi
    demo_write_dir "$dir" "$mock" "$port" "$interval" "$withUser" || return 1
    if [ "$log" = - ]; then
      (cd "$dir" && exec setsid "$bin") &
    else
      (cd "$dir" && exec setsid "$bin" 2>>"$log") &
    fi
    DAEMON_PID=$!
    demo_wait_daemon "$DAEMON_PID" "$port" && return 0
    kill "$DAEMON_PID" 2>/dev/null
    wait "$DAEMON_PID" 2>/dev/null
    DAEMON_PID=
  done
  demo_fail "overlayfeed did not start in $dir${log:+ (log: $log)}"
}

# demo_stop PID...: ends the given processes (ours) and waits for them.
demo_stop() {
  local pid
  for pid in "$@"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
  done
  for pid in "$@"; do
    [ -n "$pid" ] && wait "$pid" 2>/dev/null
  done
  return 0
}
