#!/usr/bin/env bash
# Attendant demo: whole calls through real processes. A private cable host,
# the simulated Skype client running the demo scenario (the caller keys tones
# and says names into cable 1 and records what the attendant says from
# cable 2) and tellbox --headless; then a transcript of the calls (what was
# said, recognised with its scores, and called) and where the recordings are.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
bin=${TELLBOX_BUILD:?}/bin
for t in tellbox skypesim lwcabled; do
  [ -x "$bin/$t" ] || { echo "attendant demo: $t is not built"; exit 1; }
done
scenario="$top/tests/attendant/scenarios/demo.scn"
out="$TELLBOX_BUILD/demo/attendant"
rm -rf "$out"
mkdir -p "$out"/{state,config,data,run/log,run/audio,rec}
# Socket paths must stay short: the runtime folder lives under /tmp.
rt=$(mktemp -d /tmp/tellbox-demo.XXXXXX)
data="$TELLBOX_BUILD/run"
for shared in lex config cfgSound-10ms.txt; do
  [ -e "$data/$shared" ] && ln -s "$data/$shared" "$out/run/$shared"
done
for sound in beep.wav warning.wav; do
  [ -e "$data/audio/$sound" ] && ln -s "$data/audio/$sound" "$out/run/audio/$sound"
done
export XDG_RUNTIME_DIR="$rt" XDG_CONFIG_HOME="$out/config" XDG_DATA_HOME="$out/data"
export LWCABLE_SOCKET="$rt/lwcable/socket"
log="$out/run/log/log(anna).txt"
: >"$log"

host= attendant= follower=
cleanup() {
  for p in $follower $attendant $host; do
    { kill "$p" && wait "$p"; } 2>/dev/null || true
  done
  follower= attendant= host=
  [ -d "$rt" ] && rm -rf "$rt"
  return 0
}
trap cleanup EXIT

"$bin/lwcabled" --runtime-dir "$rt" --state-dir "$out/state" >"$out/lwcabled.out" 2>&1 &
host=$!
for _ in $(seq 100); do [ -S "$LWCABLE_SOCKET" ] && break; sleep 0.05; done

echo "attendant: Anna's settings: PIN 1357 (stored sealed), the rest from her Skype profile"
"$bin/tellbox" --set PIN=1357
"$bin/tellbox" --get PIN | sed 's/^/  tellbox --get PIN: /'

start=$EPOCHREALTIME
stamp() {  # prefixes every line with the time it came and a source tag
  local tag=$1 line
  while IFS= read -r line; do printf '%s\t%s\t%s\n' "$EPOCHREALTIME" "$tag" "$line"; done
}
stamp_log() {  # the log's texts start with their line break: a pause ends a text too
  local line
  while :; do
    if IFS= read -r -t 0.2 line; then
      printf '%s\tlog\t%s\n' "$EPOCHREALTIME" "$line"
    elif [ $? -gt 128 ]; then
      [ -n "$line" ] && printf '%s\tlog\t%s\n' "$EPOCHREALTIME" "$line"
    else
      break
    fi
  done
}
tail -n +1 -F "$log" 2>/dev/null | stamp_log >"$out/log.stamped" &
follower=$!
"$bin/tellbox" --headless --workdir "$out/run" >"$out/tellbox.out" 2>&1 &
attendant=$!

echo "attendant: running the calls (about three minutes of real-time audio)..."
set +e
# Keys reach the attendant as tones on cable 1 only, so that every key in the
# transcript is one the detector heard (the client's DTMF notifications would
# log each key a second time).
stdbuf -oL "$bin/skypesim" --name demo --no-dtmf-notify --record-dir "$out/rec" --sms-log "$out/sms.txt" \
  --attendant-log "$log" "$scenario" 2>&1 | stamp sim >"$out/skypesim.stamped"
status=${PIPESTATUS[0]}
set -e
sleep 1
cleanup

echo
echo "attendant: transcript (seconds, who, what; the keys of the PIN are logged as *)"
# The log is Big5 (Chinese names); the transcript is UTF-8.
iconv -f CP950 -t UTF-8 -c "$out/log.stamped" >"$out/log.utf8" || true
sort -t "$(printf '\t')" -k1,1n "$out/log.utf8" "$out/skypesim.stamped" | awk -F '\t' -v start="$start" '
  function show(who, what) { printf "  %6.1f  %-9s %s\n", $1 - start, who, what }
  $2 == "sim" {
    line = $3
    if (line ~ /^--- caller says: /) { show("caller", "says " substr(line, 18)); next }
    if (line ~ /^--- /) { show("scene", substr(line, 5)); next }
    if (line ~ /^<= /) { show("command", substr(line, 4)); next }
    if (line ~ /^=> #/) next                      # replies repeat the command
    if (line ~ /^=> /) { show("skype", substr(line, 4)); next }
    if (line ~ /^skypesim: /) { show("result", substr(line, 11)); next }
    next
  }
  $2 == "log" {
    line = $3
    n = split(line, parts, " DTMF ")
    if (n > 1 && length(parts[2]) == 1) {
      for (i = 2; i <= n; i++) show("key", "caller keyed " parts[i] " (heard on cable 1)")
      next
    }
    if (match(line, /=>\((ENG|DGT|CHT):/)) { show("says", "\"" substr(line, 1, RSTART - 1) "\""); next }
    if (line ~ /^\*\*\*\*\*\*\* Top0/) {
      sub(/^\*\*\*\*\*\*\* Top0/, "best hypothesis, per-frame score", line)
      sub(/: *$/, "", line)
      show("heard", line); next
    }
    if (line ~ /^\*\*\*\*\*\*\* </) { show("heard", "recognised " substr(line, 9)); next }
    if (line ~ /^no contact is named/) { show("heard", line); next }
    if (line ~ /^=>[a-z]/) { show("tellbox", substr(line, 3)); next }
  }'

echo
echo "attendant: what the caller heard (recorded from cable 2, 16 kHz mono):"
for f in "$out"/rec/*.wav; do
  [ -e "$f" ] && echo "  $f ($(( ($(stat -c %s "$f") - 44) / 32000 )) s)"
done
echo "attendant: the attendant's log: $log"
if [ "$status" -ne 0 ]; then
  echo "attendant demo: the scenario did not run to its end (status $status)"
  exit 1
fi
