#!/usr/bin/env bash
# Sound with the picture, end to end: a private PulseAudio (the user's
# speakers and the virtual audio cable), a private X screen, the mirror
# server with sound, and the reference receiver as the player inside
# isolated network namespaces. A tone played into the default sink while
# the player's audio connection is attached reaches the receiver as audio
# parts of a tenth of a second; the saved WAV holds the tone; the user's
# speakers are the default again after the session; a player that never
# reads its audio connection ends the session after the send time-out.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
e2e_isolate "$@"

SERVER=${KV_BINARY_DIR:?}/tests/audio_mirror_server
RECEIVER=${KV_INSTALL_DIR:?}/kv_receiver
RES=plimmirror-760ba1810b647cb0.flv
work=$E2E_TMP

# A private sound server: nothing of the real user's sound setup is used.
pa=$work/pulse
mkdir -p "$pa/run" "$pa/home" "$pa/config"
chmod 700 "$pa/run"
export XDG_RUNTIME_DIR=$pa/run HOME=$pa/home XDG_CONFIG_HOME=$pa/config
export PULSE_RUNTIME_PATH=$pa/run/pulse PULSE_SERVER=unix:$pa/run/pulse/native
cat >"$pa/script.pa" <<'PA'
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers
load-module module-null-sink sink_name=vac sink_properties=device.description="Virtual\ Audio\ Cable"
PA
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --system=false \
  -F "$pa/script.pa" >"$pa/log" 2>&1 &
E2E_PIDS+=($!)
wait_for 10 pactl info || fail "private PulseAudio did not start"
default_sink() { pactl info | sed -n 's/^Default Sink: //p'; }
default_source() { pactl info | sed -n 's/^Default Source: //p'; }
field() { sed -n "s/^$1=//p" "$2" | head -1; }

start_xvfb 1280x720
xsetroot -solid '#3060c0'

# The cable is left as the default, as after a crash: the start-up check
# puts the speakers back.
pactl set-default-sink vac
"$SERVER" --port 55550 --setting 1 --log-dir "$work/" >"$work/server.out" 2>"$work/server.err" &
server=$!
E2E_PIDS+=("$server")
wait_for 30 grep -q listening "$work/server.out" || { cat "$work/server.err"; fail "server did not start"; }
port=$(sed -n 's/^listening //p' "$work/server.out")
[ "$(sed -n 's/^check //p' "$work/server.out")" = 0 ] || fail "cable check: $(cat "$work/server.out")"
log_has "$work" "VAC Check result is (1, 1)" || fail "no check line in the log"
[ "$(default_sink)" = speakers ] || fail "the check did not repair the default sink: $(default_sink)"
URL=http://127.0.0.1:$port/$RES

# The player attaches its audio connection 2.5 s after the video stream;
# 4.5 s in, a 1 kHz tone plays for 3 s into whatever the default sink is.
"$RECEIVER" --player --view 1280x720 --audio --audio-after 2500 --frames 0 --seconds 9 \
  --wav "$work/sound.wav" --audio-log "$work/audio.log" "$URL" >"$work/player.txt" &
player=$!
E2E_PIDS+=("$player")
sleep 4.5
[ "$(default_sink)" = vac ] || fail "default sink during the session: $(default_sink)"
[ "$(default_source)" = vac.monitor ] || fail "default source during the session: $(default_source)"
python3 -c '
import math, struct, sys
rate = 22050
frames = b"".join(struct.pack("<hh", v, v) for v in
                  (int(16000 * math.sin(2 * math.pi * 1000 * i / rate)) for i in range(rate * 3)))
sys.stdout.buffer.write(frames)' >"$work/tone.raw"
tone_start=$(date +%s%6N)
pacat --playback --raw --format=s16le --rate=22050 --channels=2 "$work/tone.raw" &
E2E_PIDS+=($!)
wait "$player" || { cat "$work/player.txt"; fail "receiver"; }
cat "$work/player.txt"

case "$(field sequence_type "$work/player.txt")" in
  *"|audio/wav:c=2,r=22050,b=16,fps=10") ;;
  *) fail "sequence header type $(field sequence_type "$work/player.txt")" ;;
esac
[ "$(field audio_part_sizes "$work/player.txt")" = 8820-8820 ] || fail "audio part sizes"
parts=$(field audio_parts "$work/player.txt")
[ "$parts" -ge 50 ] || fail "only $parts audio parts in 6.5 s"
interval=$(field audio_mean_interval_ms "$work/player.txt")
python3 -c "import sys; sys.exit(0 if 95 <= $interval <= 105 else 1)" || fail "mean interval $interval ms"
first=$(field audio_first_timestamp "$work/player.txt")
attach=$(field audio_attach_ms "$work/player.txt")
python3 -c "import sys; sys.exit(0 if 0 <= $first - $attach <= 400 else 1)" ||
  fail "first audio Timestamp $first, attached at $attach ms"
[ "$(field wav "$work/player.txt")" = "$work/sound.wav" ] || fail "no WAV written"

# The WAV holds the tone: its loud part crosses zero 1000 times a second.
freq=$(python3 - "$work/sound.wav" <<'PY'
import struct, sys, wave
w = wave.open(sys.argv[1])
assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (2, 2, 22050)
data = w.readframes(w.getnframes())
left = struct.unpack("<%dh" % (len(data) // 2), data)[0::2]
loud = [i for i, v in enumerate(left) if abs(v) > 8000]
seg = left[loud[0] + 2205:loud[-1] - 2205]
ups = [i for i in range(1, len(seg)) if seg[i - 1] < 0 <= seg[i]]
print(round((len(ups) - 1) * 22050 / (ups[-1] - ups[0]), 1))
PY
) || fail "no tone in the WAV"
python3 -c "import sys; sys.exit(0 if abs($freq - 1000) < 10 else 1)" || fail "tone frequency $freq"
echo "tone frequency in the WAV: $freq Hz"

# Latency: tone started -> first loud part received.
latency=$(awk -v t0="$tone_start" '$2 > t0 && $5 > 8000 { printf "%.0f", ($2 - t0) / 1000; exit }' \
  "$work/audio.log")
[ -n "$latency" ] || fail "no loud audio part after the tone started"
echo "audio latency (tone played -> part received): $latency ms"
[ "$latency" -lt 1000 ] || fail "latency $latency ms"

# The session ended with the receiver: the user's speakers are back.
wait_for 10 bash -c '[ "$(pactl info | sed -n "s/^Default Sink: //p")" = speakers ]' ||
  fail "default sink after the session: $(default_sink)"

# A player that never reads its audio connection: the audio sends block,
# the send time-out ends the whole session, the defaults come back.
start=$SECONDS
"$RECEIVER" --player --audio --audio-no-read --frames 0 --seconds 40 "$URL" >"$work/stuck.txt" || true
[ "$(field stream_closed "$work/stuck.txt")" = 1 ] || { cat "$work/stuck.txt"; fail "session did not end"; }
[ $((SECONDS - start)) -lt 38 ] || fail "session ended only after $((SECONDS - start)) s"
wait_for 10 bash -c '[ "$(pactl info | sed -n "s/^Default Sink: //p")" = speakers ]' ||
  fail "default sink after the stuck session: $(default_sink)"

# An orderly stop: every thread joined, nothing reported by the sanitizers.
stop_server "$server" "$work/server.err"
echo "PASS"
