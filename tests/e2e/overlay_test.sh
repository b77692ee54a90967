#!/usr/bin/env bash
# The overlay page in a real browser (headless Chromium), against the daemon and the mock of
# Twitch started as `make demo` starts them (scripts/demo-lib.sh), in a temporary directory and
# on ports that the system chooses:
#   - signed in and live: the page shows the figures of "/data" and the mock's title, keeps
#     asking, and a screenshot is saved for the CI artifacts;
#   - no stored user: "/data" answers 404 and the page says "not signed in";
#   - a channel that is not live: the page says "offline" and shows the channel's title;
#   - "/data" out of reach: the page says "no connection" instead of hanging or breaking;
#   - the status page, signed in (who, listening URL, output directory) and signed out (the
#     "Sign in with Twitch" button).
# Usage: overlay_test.sh DAEMON_BIN MOCK_BIN SCREENSHOT_PNG
# Exit 77 (skipped) when chromium, curl or jq is missing; scripts/install-deps installs them.
set -uo pipefail

daemon=$1
mock=$2
shot=$3
src=$(cd "$(dirname "$0")/../.." && pwd)
source "$src/scripts/demo-lib.sh"

for tool in chromium curl jq; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed (scripts/install-deps installs it)"
    exit 77
  fi
done

# The mock's broadcaster title: an ampersand and an angle bracket go through the daemon's
# JSON escapes and must reach the screen as text, not markup.
mock_title='Building a stream overlay: <div>s & chill | !github'

tmp=$(mktemp -d)
pids=()
cleanup() {
  demo_stop "${pids[@]}"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
expect_eq() {  # what, want, got
  if [ "$2" != "$3" ]; then fail "$1: want '$2', page shows '$3'"; fi
}

# The page's DOM after it has run for BUDGET (default 3 s) of virtual time: timers fire at
# once, and the page's clock moves with them.
dump_dom() {
  local flags=(--headless --disable-gpu --no-first-run --disable-background-networking
    --disable-component-update --disable-sync --hide-scrollbars
    --user-data-dir="$(mktemp -d "$tmp/profile.XXXXXX")")
  [ "$(id -u)" = 0 ] && flags+=(--no-sandbox)
  timeout 60 chromium "${flags[@]}" --virtual-time-budget="${BUDGET:-3000}" "$@" 2>>"$tmp/chromium.log"
}

# The text of the element with this id (elements holding text only), entities decoded.
element() {
  printf '%s' "$1" | grep -o "id=\"$2\"[^>]*>[^<]*<" | head -n 1 |
    sed -e 's/^[^>]*>//' -e 's/<$//' -e 's/&lt;/</g' -e 's/&gt;/>/g' -e 's/&quot;/"/g' \
      -e "s/&#39;/'/g" -e 's/&nbsp;/ /g' -e 's/&amp;/\&/g'
}
hidden() {
  printf '%s' "$1" | grep -o "id=\"$2\"[^>]*>" | head -n 1 | grep -q 'hidden'
}

# The page until its state is `want` (the first answer can take a moment under a sanitizer).
page_until() {
  local url=$1 want=$2 dom i
  for ((i = 0; i < 5; i++)); do
    dom=$(dump_dom --dump-dom "$url")
    [ "$(element "$dom" state)" = "$want" ] && break
    sleep 1
  done
  printf '%s' "$dom"
}

# "/data" once the first refresh cycle has stored what `filter` asks for (jq, true/false).
data_when() {
  local port=$1 filter=$2 doc i
  for ((i = 0; i < 300; i++)); do
    doc=$(curl -s --max-time 2 "http://127.0.0.1:$port/data")
    if [ -n "$doc" ] && [ "$(printf '%s' "$doc" | jq -r "$filter" 2>/dev/null)" = true ]; then
      printf '%s' "$doc"
      return 0
    fi
    sleep 0.1
  done
  return 1
}

logs() {
  local f
  for f in "$tmp"/*.log; do
    echo "----- $(basename "$f")"
    tail -n 40 "$f"
  done >&2
}

demo_start_mock "$mock" "$tmp/mock-live.log" --seed 42 --quiet || exit 1
pids+=("$MOCK_PID")
live_mock=$MOCK_URL

# --- Signed in, live --------------------------------------------------------------------
# A long interval: the first cycle runs at once, and nothing changes "/data" afterwards.
demo_start_daemon "$daemon" "$tmp/live" "$live_mock" 1h 1 "$tmp/daemon-live.log" 0 || { logs; exit 1; }
pids+=("$DAEMON_PID")
port=$DAEMON_PORT
if ! data=$(data_when "$port" '.Followers != null and .Subscriptions != null and .Stream != null'); then
  fail "live: /data never held followers, subscriptions and stream"
  logs
  exit 1
fi
# Read with a virtual-time dump, which an open event stream would never let end: events=0.
url="http://127.0.0.1:$port/static/overlay.html?events=0"
dom=$(page_until "$url" live)
expect_eq "live: state" live "$(element "$dom" state)"
expect_eq "live: follower total" "$(jq -r '.Followers.total' <<<"$data")" "$(element "$dom" followers-total | tr -d ,)"
expect_eq "live: last follower" "$(jq -r '.Followers.data[0].from_name' <<<"$data")" "$(element "$dom" last-follower)"
expect_eq "live: subscriber total" "$(jq -r '.Subscriptions.total' <<<"$data")" "$(element "$dom" subs-total | tr -d ,)"
expect_eq "live: stream title" "$(jq -r '.Stream.title' <<<"$data")" "$(element "$dom" stream-title)"
expect_eq "live: stream title as the mock sent it" "$mock_title" "$(element "$dom" stream-title)"
expect_eq "live: viewer count" "$(jq -r '.Stream.viewer_count' <<<"$data")" "$(element "$dom" viewer-count | tr -d ,)"
expect_eq "live: game" "$(jq -r '.Channel.game_name' <<<"$data")" "$(element "$dom" stream-game)"
# The mock serves a few hundred followers over many pages: all of them were collected.
total=$(jq -r '.Followers.total' <<<"$data")
listed=$(jq -r '.Followers.data | length' <<<"$data")
if [ "$total" -lt 200 ] || [ "$listed" != "$total" ]; then
  fail "live: $listed followers listed of a total of $total"
fi

# The page keeps asking: over three minutes of its clock, later answers move the stream's
# uptime on by at least two minutes (one answer only would leave it where it began).
started=$(date -d "$(jq -r '.Stream.started_at' <<<"$data")" +%s)
minutes_now=$((($(date +%s) - started) / 60))
uptime=$(BUDGET=180000 dump_dom --dump-dom "$url" | grep -o 'id="uptime">[^<]*' | sed 's/.*>//')
if [[ $uptime =~ ^([0-9]+)h\ ([0-9]+)m$ ]]; then
  minutes_page=$((BASH_REMATCH[1] * 60 + 10#${BASH_REMATCH[2]}))
  [ "$minutes_page" -ge $((minutes_now + 2)) ] ||
    fail "live: uptime $uptime after three minutes, from $minutes_now minutes: the page did not ask again"
else
  fail "live: uptime '$uptime' is not of the form 1h 23m"
fi

# A screenshot over a video-like grey, for the CI artifacts.
rm -f "$shot"
dump_dom --window-size=820,260 --default-background-color=5a6a7aff --screenshot="$shot" "$url" >/dev/null
if [ "$(head -c 8 "$shot" 2>/dev/null | od -An -tx1 | tr -d ' \n')" != 89504e470d0a1a0a ]; then
  fail "no screenshot in $shot"
else
  echo "screenshot: $shot"
fi

# The status page of the same daemon: who is signed in, where it listens and writes, no
# sign-in button.
dom=$(page_until "http://127.0.0.1:$port/static/status.html" "signed in")
expect_eq "status: state" "signed in" "$(element "$dom" state)"
expect_eq "status: who" "as $DEMO_USER_NAME ($DEMO_USER_LOGIN)" "$(element "$dom" who)"
expect_eq "status: listening" "http://localhost:$port" "$(element "$dom" listening)"
expect_eq "status: output directory" "$(cd "$tmp/live" && pwd -P)" "$(element "$dom" output-directory)"
hidden "$dom" signin || fail "status: the sign-in button is shown to a signed-in broadcaster"
expect_eq "status: token watcher" running "$(element "$dom" token-watcher)"
[ "$(element "$dom" last-cycle)" != "none yet" ] || fail "status: no last refresh cycle shown"
printf '%s' "$dom" | grep -q '<td>streams</td><td>ok</td>' || fail "status: the streams request's outcome is not listed"

# --- Alerts -------------------------------------------------------------------------------
# The alerts page keeps its event stream open, so a headless dump would never end: the page
# runs in a Chromium of its own and is read through the DevTools protocol (page_watch.py). A
# test alert and then a follow sent by the mock over EventSub: both appear, in that order; the
# overlay beside it, asking "/data" only hourly, shows the new follower at once.
alerts_url="http://127.0.0.1:$port/static/alerts.html?duration=1&types=follow"
events_overlay_url="http://127.0.0.1:$port/static/overlay.html?interval=3600"
alerts_profile=$(mktemp -d "$tmp/profile.XXXXXX")
alerts_flags=(--headless --disable-gpu --no-first-run --disable-background-networking
  --disable-component-update --disable-sync --user-data-dir="$alerts_profile"
  --remote-debugging-port=0)
[ "$(id -u)" = 0 ] && alerts_flags+=(--no-sandbox)
timeout 120 chromium "${alerts_flags[@]}" "$alerts_url" 2>>"$tmp/chromium-alerts.log" &
pids+=("$!")
devtools=
for ((i = 0; i < 200; i++)); do
  devtools=$(head -n 1 "$alerts_profile/DevToolsActivePort" 2>/dev/null)
  [ -n "$devtools" ] && break
  sleep 0.1
done
watch_page() {  # expression, wanted value (regular expression), seconds
  "$src/tests/e2e/page_watch.py" "$devtools" alerts.html "$1" "$2" "${3:-20}"
}
shown='JSON.stringify(Array.from(document.querySelectorAll("#shown li"), li => li.textContent))'
if [ -z "$devtools" ]; then
  fail "alerts: Chromium gave no DevTools port"
elif ! "$src/tests/e2e/page_watch.py" --open "$devtools" "$events_overlay_url"; then
  fail "overlay: Chromium did not open it beside the alerts"
elif ! watch_page "document.body.dataset.stream" "^open$" >/dev/null; then
  fail "alerts: the page never opened /events"
else
  status=$(curl -s -o /dev/null -w '%{http_code}' -X POST "http://127.0.0.1:$port/events/test?type=follow&name=Ada")
  [ "$status" = 204 ] || fail "alerts: POST /events/test answered $status, not 204"
  watch_page "$shown" '"Ada followed!"' >/dev/null || fail "alerts: the test alert never showed"
  last_follower='document.getElementById("last-follower").textContent'
  before=$("$src/tests/e2e/page_watch.py" "$devtools" overlay.html "$last_follower" . 20)
  # The mock answers 409 until the daemon's EventSub connection has subscribed.
  for ((i = 0; i < 150; i++)); do
    status=$(curl -s -o /dev/null -w '%{http_code}' -X POST "$live_mock/mock/trigger?type=channel.follow")
    [ "$status" = 200 ] && break
    sleep 0.2
  done
  if [ "$status" != 200 ]; then
    fail "alerts: the mock's follow trigger answered $status"
  else
    # The overlay, asking "/data" only hourly, moves to the new follower at once ...
    if follower=$("$src/tests/e2e/page_watch.py" "$devtools" overlay.html \
      "(t => t === $(jq -Rn --arg b "$before" '$b') ? '' : t)($last_follower)" . 20); then
      # ... and the alerts show the test alert, then that follower.
      pattern=$(printf '%s' "$follower" | sed 's/[][\.*^$(){}?+|/]/\\&/g')
      got=$(watch_page "$shown" "\"Ada followed!\".*\"$pattern followed!\"") ||
        fail "alerts: want 'Ada followed!' and then '$follower followed!', page shows $got"
    else
      fail "overlay: the follower stayed '$before' after the mock's follow"
    fi
  fi
fi

# --- No stored user ---------------------------------------------------------------------
demo_start_daemon "$daemon" "$tmp/signed-out" "$live_mock" 1h 0 "$tmp/daemon-signed-out.log" 0 || { logs; exit 1; }
pids+=("$DAEMON_PID")
status=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$DAEMON_PORT/data")
[ "$status" = 404 ] || fail "signed out: /data answered $status, not 404"
dom=$(page_until "http://127.0.0.1:$DAEMON_PORT/static/overlay.html?events=0" "not signed in")
expect_eq "signed out: state" "not signed in" "$(element "$dom" state)"
hidden "$dom" stats || fail "signed out: the follower and subscriber figures are shown"
dom=$(page_until "http://127.0.0.1:$DAEMON_PORT/static/status.html" "not signed in")
expect_eq "status signed out: state" "not signed in" "$(element "$dom" state)"
expect_eq "status signed out: button" "Sign in with Twitch" "$(element "$dom" signin)"
hidden "$dom" signin && fail "status signed out: no sign-in button"
printf '%s' "$dom" | grep -q 'id="signin" href="/login"' || fail "status signed out: the button does not lead to /login"

# --- Not live ---------------------------------------------------------------------------
demo_start_mock "$mock" "$tmp/mock-offline.log" --seed 42 --quiet --offline || exit 1
pids+=("$MOCK_PID")
demo_start_daemon "$daemon" "$tmp/offline" "$MOCK_URL" 1h 1 "$tmp/daemon-offline.log" 0 || { logs; exit 1; }
pids+=("$DAEMON_PID")
if data=$(data_when "$DAEMON_PORT" '.Channel != null and .Subscriptions != null'); then
  # The streams request comes last in a cycle; "/data" keeps "Stream" null all along.
  for ((i = 0; i < 100; i++)); do
    grep -q 'No streams' "$tmp/daemon-offline.log" && break
    sleep 0.1
  done
  dom=$(page_until "http://127.0.0.1:$DAEMON_PORT/static/overlay.html?events=0" offline)
  expect_eq "offline: state" offline "$(element "$dom" state)"
  expect_eq "offline: title" "$(jq -r '.Channel.title' <<<"$data")" "$(element "$dom" stream-title)"
  hidden "$dom" viewers || fail "offline: a viewer count is shown"
  expect_eq "offline: follower total" "$(jq -r '.Followers.total' <<<"$data")" "$(element "$dom" followers-total | tr -d ,)"
else
  fail "offline: /data never held the channel and subscriptions"
fi

# --- "/data" out of reach ---------------------------------------------------------------
# Opened as a file, the page's request for /data cannot succeed.
dom=$(page_until "file://$tmp/live/static/overlay.html?events=0" "no connection")
expect_eq "no connection: state" "no connection" "$(element "$dom" state)"

if [ "$failures" -gt 0 ]; then
  logs
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "overlay page: all checks passed"
