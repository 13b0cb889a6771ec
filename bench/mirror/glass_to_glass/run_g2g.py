#!/usr/bin/env python3
"""Glass-to-glass latency: our mirror stream against ffmpeg's, in real players.

A private Xvfb shows a moving test picture (--content still: nothing) and,
above it, the monotonic clock (g2g_clock: 32 bits of milliseconds
as big black and white squares, repainted 200 times a second). Two senders
take turns on that screen:
  - ours: the mirror server (tests/mirror_test_server), its FLV stream;
  - ffmpeg: `ffmpeg -f x11grab ... -c:v libx264 -tune zerolatency ... -f flv`
    served over HTTP by ffmpeg itself (`-listen 1`), at the same frame rate,
    bit rate and quality bounds as our encode setting.
Each stream is opened by a player with its default buffering, which writes
its decoded pictures as YUV4MPEG2 to a pipe; g2g_reader reads the clock from
each picture as it arrives and prints the delay (now - painted clock):
  - ffmpeg: `ffmpeg -i URL -f yuv4mpegpipe -pix_fmt gray -` (ffplay's demuxer
    and decoder, with no options),
  - gst (when gst-launch-1.0 is installed): `playbin` with its video sink
    replaced by `videoconvert ! y4menc ! fdsink`.
Printed per player: first picture after opening, median and p95 delay of
each stream, and ours/ffmpeg of the medians (goal: 0.7 or less).

  bench/mirror/glass_to_glass/run_g2g.py [--build build-test] [--size 1280x720]
      [--setting 1] [--warmup 2] [--seconds 8] [--rounds 1] [--players ffmpeg,gst]
      [--content moving|still]

Needs: Xvfb, ffmpeg, ffplay; for the second player
  apt-get install gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-libav
Build first: cmake --build <build> --target g2g_clock g2g_reader mirror_test_server
Every stream stays on 127.0.0.1. A build without sanitizers
(scripts/build build-rel -DKV_TESTS=ON) gives our figures without their cost.
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from xvfb import start_xvfb  # noqa: E402

SETTINGS = {1: (20, 4000, 15), 2: (25, 2000, 20), 3: (30, 1000, 25)}  # fps, kbit/s, qmax
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def stop(proc, grace=3):
    if proc is None or proc.poll() is not None:
        return
    proc.terminate()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, seconds):
    """Waits for a listening socket on 127.0.0.1:port without connecting to it
    (ffmpeg's -listen 1 output serves the first connection only)."""
    want = f"0100007F:{port:04X}"
    deadline = time.time() + seconds
    while time.time() < deadline:
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[1] == want and fields[3] == "0A":
                    return True
        time.sleep(0.05)
    return False


def player_cmd(player, url):
    if player == "ffmpeg":
        return ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", url, "-an",
                "-f", "yuv4mpegpipe", "-pix_fmt", "gray", "-"]
    if player == "gst":
        # The pictures leave on descriptor 3 (the pipe), the tool's own talk
        # on standard output goes to its log.
        return ["sh", "-c", 'exec gst-launch-1.0 -q playbin uri="$0" "$1" audio-sink=fakesink '
                "3>&1 1>&2", url,
                "video-sink=videoconvert ! video/x-raw,format=Y42B ! y4menc ! fdsink fd=3"]
    raise ValueError(player)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(TOP, "build-test"))
    ap.add_argument("--size", default="1280x720")
    ap.add_argument("--setting", type=int, choices=sorted(SETTINGS), default=1)
    ap.add_argument("--warmup", type=float, default=2)
    ap.add_argument("--seconds", type=float, default=8)
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--players", default="ffmpeg,gst")
    ap.add_argument("--content", choices=("moving", "still"), default="moving",
                    help="under the clock: a moving test picture (ffplay testsrc2) or the bare desktop")
    args = ap.parse_args()
    clock_bin = os.path.join(args.build, "bench", "g2g_clock")
    reader_bin = os.path.join(args.build, "bench", "g2g_reader")
    server_bin = os.path.join(args.build, "tests", "mirror_test_server")
    for b in (clock_bin, reader_bin, server_bin):
        if not os.access(b, os.X_OK):
            sys.exit(f"build {b} first (cmake --build {args.build} --target g2g_clock g2g_reader "
                     "mirror_test_server)")
    players = []
    for p in args.players.split(","):
        tool = {"ffmpeg": "ffmpeg", "gst": "gst-launch-1.0"}.get(p)
        if tool is None:
            sys.exit(f"unknown player {p} (ffmpeg, gst)")
        if shutil.which(tool):
            players.append(p)
        else:
            print(f"({p}: {tool} is not installed; skipped)")
    fps, kbps, qmax = SETTINGS[args.setting]
    tmp = tempfile.mkdtemp(prefix="kv-g2g-")
    xvfb, display = start_xvfb(*args.size.split("x"))
    env = dict(os.environ, DISPLAY=display)
    env.pop("KV_SANITIZE_REPORT", None)
    procs = []
    try:
        if args.content == "moving":
            procs.append(subprocess.Popen(
                ["ffplay", "-loglevel", "quiet", "-f", "lavfi", "-i",
                 f"testsrc2=size={args.size}:rate=30", "-noborder", "-left", "0", "-top", "0",
                 "-an"], env=dict(env, SDL_AUDIODRIVER="dummy"), stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            time.sleep(1)
        clock = subprocess.Popen([clock_bin, "--display", display], env=env)
        procs.append(clock)
        time.sleep(0.5)

        def source(name):
            """Starts a sender; returns (process, url)."""
            if name == "ours":
                out = open(os.path.join(tmp, "server.out"), "w+")
                srv = subprocess.Popen([server_bin, "--port", "0", "--setting", str(args.setting),
                                        "--log-dir", tmp + "/"], env=env, stdout=out,
                                       stderr=subprocess.DEVNULL)
                deadline = time.time() + 15
                port = None
                while time.time() < deadline and port is None and srv.poll() is None:
                    out.seek(0)
                    for line in out:
                        if line.startswith("listening "):
                            port = int(line.split()[1])
                    time.sleep(0.05)
                if port is None:
                    stop(srv)
                    sys.exit("the mirror server did not start")
                return srv, f"http://127.0.0.1:{port}/plimmirror-760ba1810b647cb0.flv"
            port = free_port()
            cmd = ["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "1",
                   "-framerate", str(fps), "-video_size", args.size, "-i", display,
                   "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                   "-pix_fmt", "yuv420p", "-b:v", f"{kbps}k", "-g", str(3 * fps), "-bf", "0",
                   "-qmin", "10", "-qmax", str(qmax), "-flush_packets", "1",
                   "-f", "flv", "-listen", "1", f"http://127.0.0.1:{port}/screen.flv"]
            srv = subprocess.Popen(cmd, env=env, stdin=subprocess.DEVNULL,
                                   stderr=open(os.path.join(tmp, "ffmpeg-sender.log"), "w"))
            if not wait_listening(port, 15):
                stop(srv)
                sys.exit("ffmpeg's HTTP output did not start")
            return srv, f"http://127.0.0.1:{port}/screen.flv"

        def measure(player, name):
            srv, url = source(name)
            procs.append(srv)
            try:
                reader = subprocess.Popen(
                    [reader_bin, "--screen", args.size, "--warmup", str(args.warmup),
                     "--seconds", str(args.seconds)],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                play = subprocess.Popen(player_cmd(player, url), env=env, stdout=reader.stdin,
                                        stdin=subprocess.DEVNULL, stderr=open(
                                            os.path.join(tmp, f"{player}-{name}.log"), "w"))
                reader.stdin.close()
                try:
                    reader.wait(timeout=args.warmup + args.seconds + 30)
                except subprocess.TimeoutExpired:
                    reader.kill()
                    reader.wait()
                out = reader.stdout.read()
                stop(play)
            finally:
                stop(srv)
                procs.remove(srv)
            kv = dict(item.split("=") for item in out.split())
            if not kv or int(kv.get("counted", 0)) == 0:
                with open(os.path.join(tmp, f"{player}-{name}.log")) as f:
                    log = f.read().strip().splitlines()[-3:]
                print(f"{player:6s} {name:6s}: no readable pictures ({out.strip() or 'nothing'}); "
                      f"the player said: {' | '.join(log) or 'nothing'}")
                return None
            print(f"{player:6s} {name:6s}: first picture {kv['first_ms']} ms, "
                  f"{kv['counted']} pictures ({kv['refused']} unreadable), "
                  f"median {kv['p50_ms']} ms, p95 {kv['p95_ms']} ms", flush=True)
            return float(kv["p50_ms"]), float(kv["p95_ms"])

        print(f"screen {args.size} ({args.content}), setting {args.setting} ({fps} fps, {kbps} kbit/s), "
              f"{args.seconds:g} s after {args.warmup:g} s of warm-up, {args.rounds} round(s)")
        summary = []
        for player in players:
            res = {"ours": [], "ffmpeg": []}
            for _ in range(args.rounds):
                for name in ("ours", "ffmpeg"):
                    r = measure(player, name)
                    if r:
                        res[name].append(r)
            if res["ours"] and res["ffmpeg"]:
                def mean(v):
                    return sum(v) / len(v)
                o50, o95 = mean([a for a, _ in res["ours"]]), mean([b for _, b in res["ours"]])
                f50, f95 = mean([a for a, _ in res["ffmpeg"]]), mean([b for _, b in res["ffmpeg"]])
                summary.append(f"{player:6s}: ours median {o50:.0f} ms, p95 {o95:.0f} ms; "
                               f"ffmpeg median {f50:.0f} ms, p95 {f95:.0f} ms; "
                               f"ours/ffmpeg median {o50 / f50:.2f} (goal <= 0.70)")
        print()
        for line in summary:
            print(line)
        return 0 if len(summary) == len(players) else 1
    finally:
        for p in procs:
            stop(p)
        stop(xvfb)
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
