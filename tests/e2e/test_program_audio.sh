#!/usr/bin/env bash
# The whole sender with a sound server that has no virtual cable: the start-up
# prompt installs it (now and for the next login), a player with sound gets
# the computer's sound, and the user's speakers are the default again after
# the session and after exit.
source "$(dirname "$0")/lib.sh"
e2e_isolate "$@"

pa="$E2E_TMP/pulse"
mkdir -p "$pa/run" "$pa/home"
chmod 700 "$pa/run"
export XDG_RUNTIME_DIR=$pa/run HOME=$pa/home XDG_CONFIG_HOME=$pa/home/.config
export PULSE_RUNTIME_PATH=$pa/run/pulse PULSE_SERVER=unix:$pa/run/pulse/native
cat >"$pa/script.pa" <<'PA'
load-module module-native-protocol-unix auth-anonymous=1
load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers
PA
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --system=false \
  -F "$pa/script.pa" >"$pa/log" 2>&1 &
E2E_PIDS+=($!)
wait_for 10 pactl info || fail "private PulseAudio did not start"
pactl set-default-sink speakers
default_sink() { pactl info | sed -n 's/^Default Sink: //p'; }

start_xvfb 1280x720
dir=$(install_copy)
rm -f "$dir/KorvelPcSender.log"
cd "$dir"
./KorvelPcSender >"$E2E_TMP/out" 2>&1 &
app=$!
E2E_PIDS+=($app)

# No cable: the install prompt stops the start-up until it is answered.
prompt=$(xdotool search --sync --onlyvisible --name '^KorvelPcSender$' | head -1)
log_has "$dir" "VAC Check result is (0, 0)" || fail "no check line: $(log_text "$dir")"
log_has "$dir" "Install Directory" && fail "start-up went on past the prompt"
xdotool windowfocus --sync "$prompt" key Return
wait_for 20 log_has "$dir" "Install Directory" || fail "start-up did not go on"
pactl list short sinks | grep -q . || fail "no sinks"
pactl list sinks | grep -q "Virtual Audio Cable" || fail "the cable was not loaded: $(pactl list short sinks)"
grep -rqs "Virtual" "$HOME/.config/pulse/default.pa" || fail "the cable is not persistent"
[ "$(default_sink)" = speakers ] || fail "installing changed the default sink"
pass "the prompt installs the virtual cable"

# A player with sound: the sender makes the cable the default while the
# session runs; a tone played then reaches the player as audio parts.
"$dir/kv_receiver" --player --view 1280x720 --audio --frames 0 --seconds 7 \
  --wav "$E2E_TMP/sound.wav" --audio-log "$E2E_TMP/audio.log" \
  http://127.0.0.1:55550/plimmirror-760ba1810b647cb0.flv >"$E2E_TMP/player.txt" &
player=$!
wait_for 10 bash -c "pactl info | grep -q 'Default Sink: virtual_audio_cable'" ||
  fail "the cable did not become the default: $(default_sink)"
sleep 1
timeout 5 bash -c 'ffmpeg -loglevel error -f lavfi -i sine=f=1000:d=3 -ar 22050 -ac 2 -f s16le - | pacat --raw --rate 22050 --channels 2 --format s16le' || true
wait $player || fail "player: $(cat "$E2E_TMP/player.txt")"
parts=$(sed -n 's/^audio_parts=//p' "$E2E_TMP/player.txt")
[ "${parts:-0}" -ge 20 ] || fail "too few audio parts: $(cat "$E2E_TMP/player.txt")"
awk '{print $4}' "$E2E_TMP/audio.log" | sort -u | grep -qx 8820 || fail "audio parts are not 8820 bytes"
peak=$(awk '$5 > m { m = $5 } END { print m + 0 }' "$E2E_TMP/audio.log")
[ "$peak" -gt 1000 ] || fail "the tone did not arrive (peak $peak)"
pass "$parts audio parts of 8820 bytes, the tone arrived"
wait_for 20 bash -c '[ "$(pactl info | sed -n "s/^Default Sink: //p")" = speakers ]' ||
  fail "the speakers are not the default again: $(default_sink)"
pass "speakers are the default again after the session"

kill -TERM $app
wait_for 15 bash -c "! kill -0 $app" || fail "no exit"
wait $app || fail "exit code $?"
[ "$(default_sink)" = speakers ] || fail "exit left the cable as the default"
pass "clean exit"

# Killed during a session with the cable as the default: the next start puts
# back exactly the user's devices (here not the first ones in the list).
pactl load-module module-null-sink sink_name=headphones >/dev/null
pactl set-default-sink headphones
pactl set-default-source headphones.monitor
default_source() { pactl info | sed -n 's/^Default Source: //p'; }
rm -f "$dir/KorvelPcSender.log"
./KorvelPcSender >"$E2E_TMP/out2" 2>&1 &
app=$!
E2E_PIDS+=($app)
wait_for 20 log_has "$dir" "Install Directory" || fail "second start did not come up"
"$dir/kv_receiver" --player --view 1280x720 --audio --frames 0 --seconds 20 \
  http://127.0.0.1:55550/plimmirror-760ba1810b647cb0.flv >/dev/null 2>&1 &
player=$!
E2E_PIDS+=($player)
wait_for 10 bash -c "pactl info | grep -q 'Default Sink: virtual_audio_cable'" ||
  fail "the cable did not become the default: $(default_sink)"
kill -KILL $app
kill $player 2>/dev/null || true
./KorvelPcSender >"$E2E_TMP/out3" 2>&1 &
app=$!
E2E_PIDS+=($app)
wait_for 20 bash -c '[ "$(pactl info | sed -n "s/^Default Sink: //p")" = headphones ]' ||
  fail "after the crash the default sink is $(default_sink), not the user's headphones"
[ "$(default_source)" = headphones.monitor ] || fail "default source after the crash: $(default_source)"
pass "the start after a crash restores the user's own sink and source"
kill -TERM $app
wait_for 15 bash -c "! kill -0 $app" || fail "no exit after the crash test"
