#!/usr/bin/env python3
"""Mirroring benchmark: our picture pipeline against ffmpeg x11grab + libx264.

One private Xvfb (1920x1080) shows moving content (ffplay testsrc2) and the
pointer; the two contenders take turns on it with the same encode size and
rate settings. Printed as ratios ours/ffmpeg:
  - CPU time per delivered frame at the setting's frame rate (the process
    plus the X server),
  - unpaced capacity (frames per second with pacing off),
  - capture-to-decoded latency (p50, p95): a small X client paints the
    clock on the screen; the stream is read as FLV (ours: from the mirror
    server as a plain FLV client; ffmpeg: its FLV output), decoded, and the
    clock read back from each picture (mirror_latency_bench),
and our delivered frame rate and bit rate against the setting. Our unpaced
capacity is also given with every picture treated as changed (--full: the
content changes at 30 fps, so at higher rates some grabs find nothing new).

Then the content is frozen (ffplay stopped) and the mirror server
(mirror_test_server) streams it to a plain FLV client on loopback:
  - still-screen CPU: the server plus the X server, in % of one core,
    first with nothing moving, then with the pointer moving 10 times a second,
  - picture: PSNR of our last decoded picture of the frozen screen against
    the same run with every picture treated as changed (--full),
  - resident size of the server: idle, the highest during a session of
    --session-seconds with the content moving, after the session, and after
    --short-sessions sessions of half a second each.
With --sound the server is the one with sound (audio_mirror_server) on a
private PulseAudio (null sinks for the speakers and the virtual audio cable);
the long session is read by the reference receiver as the player with its
sound connection attached while a tone plays into the default sink.

  bench/mirror/run_bench.py [--build build-capture] [--setting 1] [--rounds 2]
                            [--paced-frames 200] [--unpaced-frames 300]
                            [--still-seconds 20] [--session-seconds 300]
                            [--short-sessions 300] [--sound]
Needs: Xvfb, ffplay, ffmpeg, xdotool, curl; with --sound pulseaudio, pactl, pacat. Local only: the stream goes to a
client on 127.0.0.1.
"""
import argparse
import math
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from xvfb import start_xvfb

SETTINGS = {1: (20, 4000, 15), 2: (25, 2000, 20), 3: (30, 1000, 25)}  # fps, kbit/s, qmax
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def start_pulse(tmp, env):
    """A private PulseAudio with null sinks for the speakers and the virtual
    audio cable; env gets the variables that point clients at it."""
    pa = os.path.join(tmp, "pulse")
    for d in ("run", "home", "config"):
        os.makedirs(os.path.join(pa, d), mode=0o700)
    env.update(XDG_RUNTIME_DIR=f"{pa}/run", HOME=f"{pa}/home", XDG_CONFIG_HOME=f"{pa}/config",
               PULSE_RUNTIME_PATH=f"{pa}/run/pulse", PULSE_SERVER=f"unix:{pa}/run/pulse/native")
    with open(f"{pa}/script.pa", "w") as f:
        f.write("load-module module-native-protocol-unix auth-anonymous=1\n"
                "load-module module-null-sink sink_name=speakers "
                "sink_properties=device.description=Speakers\n"
                "load-module module-null-sink sink_name=vac "
                "sink_properties=device.description=\"Virtual\\ Audio\\ Cable\"\n")
    proc = subprocess.Popen(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                             "--disallow-exit", "--system=false", "-F", f"{pa}/script.pa"],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 10
    while time.time() < deadline:
        if subprocess.run(["pactl", "info"], env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0:
            return proc
        time.sleep(0.1)
    proc.kill()
    sys.exit("private PulseAudio did not start")


def play_tone(env):
    """A 440 Hz tone into the default sink until stopped: (generator, pacat)."""
    gen = subprocess.Popen(["ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi",
                            "-i", "sine=frequency=440:sample_rate=22050", "-ac", "2", "-f", "s16le",
                            "pipe:1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    cat = subprocess.Popen(["pacat", "--playback", "--raw", "--format=s16le", "--rate=22050",
                            "--channels=2"], stdin=gen.stdout, env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    gen.stdout.close()
    return gen, cat


def proc_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_rss_mb(pid, field="VmRSS"):
    """Resident size in MB; field RssAnon: private memory only (RssFile is
    library code and data the kernel may drop, RssShmem shared memory)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) / 1024
    return 0.0


def last_frame_yuv(path, w, h, tmp):
    """The last picture of an Annex B file as YUV 4:2:0 bytes."""
    raw = os.path.join(tmp, "last.yuv")
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", path, "-f", "rawvideo",
                    "-pix_fmt", "yuv420p", raw], check=True)
    size = w * h * 3 // 2
    with open(raw, "rb") as f:
        f.seek(0, os.SEEK_END)
        f.seek(f.tell() - size)
        return f.read(size)


def psnr(a, b):
    mse = sum((x - y) * (x - y) for x, y in zip(a, b)) / len(a)
    return 99.0 if mse == 0 else 10 * math.log10(255 * 255 / mse)


def run(cmd, xvfb_pid, env, cwd=None):
    """Runs cmd (in cwd: the log lands there); returns (wall s, cpu s of cmd + X server, stdout)."""
    x0 = proc_cpu(xvfb_pid)
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=cwd)
    out, err = b"", b""
    _, status, ru = os.wait4(proc.pid, 0)
    wall = time.monotonic() - t0
    out = proc.stdout.read()
    err = proc.stderr.read()
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"{cmd[0]} failed: {err.decode(errors='replace')[-2000:]}")
    cpu = ru.ru_utime + ru.ru_stime + proc_cpu(xvfb_pid) - x0
    return wall, cpu, out.decode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(TOP, "build-capture"))
    ap.add_argument("--setting", type=int, default=1, choices=[1, 2, 3])
    ap.add_argument("--width", type=int, default=1280)
    ap.add_argument("--height", type=int, default=704)
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--paced-frames", type=int, default=200)
    ap.add_argument("--unpaced-frames", type=int, default=300)
    ap.add_argument("--latency-seconds", type=float, default=8)
    ap.add_argument("--still-seconds", type=float, default=20)
    ap.add_argument("--session-seconds", type=float, default=300)
    ap.add_argument("--short-sessions", type=int, default=300)
    ap.add_argument("--sound", action="store_true",
                    help="the server with sound, the long session with the sound connection")
    args = ap.parse_args()
    ours_bin = os.path.join(args.build, "bench", "mirror_pipeline_bench")
    latency_bin = os.path.join(args.build, "bench", "mirror_latency_bench")
    server_bin = os.path.join(args.build, "tests",
                              "audio_mirror_server" if args.sound else "mirror_test_server")
    receiver_bin = os.path.join(args.build, "install", "kv_receiver")
    if args.sound and not os.access(receiver_bin, os.X_OK):
        sys.exit(f"build {receiver_bin} and {server_bin} first (targets kv_receiver, "
                 "audio_mirror_server)")
    if not os.access(ours_bin, os.X_OK):
        sys.exit(f"build {ours_bin} first (cmake --build {args.build} --target mirror_pipeline_bench)")
    fps, kbps, qmax = SETTINGS[args.setting]
    sw, sh = 1920, 1080
    tmp = tempfile.mkdtemp(prefix="kv-bench-")
    xvfb, display = start_xvfb(sw, sh)
    env = dict(os.environ, DISPLAY=display, SDL_AUDIODRIVER="dummy")
    pulse = start_pulse(tmp, env) if args.sound else None
    player = subprocess.Popen(
        ["ffplay", "-loglevel", "quiet", "-f", "lavfi", "-i", f"testsrc2=size={sw}x{sh}:rate=30",
         "-noborder", "-left", "0", "-top", "0", "-an"],
        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(3)
        subprocess.run(["xdotool", "mousemove", "700", "400"], env=env, check=True)

        def ours(frames, unpaced, full=False, name="ours.h264"):
            out = os.path.join(tmp, name)
            cmd = [ours_bin, "--display", display, "--width", str(args.width), "--height",
                   str(args.height), "--setting", str(args.setting), "--frames", str(frames),
                   "--out", out] + (["--unpaced"] if unpaced else []) + (["--full"] if full else [])
            wall, cpu, text = run(cmd, xvfb.pid, env, tmp)
            kv = dict(item.split("=") for item in text.split())
            return wall, cpu, int(kv["packets"]), os.path.getsize(out), kv

        def ffmpeg(frames, unpaced):
            out = os.path.join(tmp, "ffmpeg.h264")
            cmd = ["ffmpeg", "-y"] + ffmpeg_args("1000" if unpaced else str(fps)) + [
                "-fps_mode", "passthrough", "-frames:v", str(frames), "-f", "h264", out]
            wall, cpu, _ = run(cmd, xvfb.pid, env, tmp)
            return wall, cpu, frames, os.path.getsize(out), {}

        def ffmpeg_args(rate):
            return ["-nostdin", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "1",
                    "-framerate", rate, "-video_size", f"{sw}x{sh}", "-i", display,
                    "-vf", f"scale={args.width}:{args.height}:flags=lanczos",
                    "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency",
                    "-x264opts", "no-mbtree:sync-lookahead=0:sliced-threads",
                    "-b:v", f"{kbps}k", "-g", str(3 * fps), "-bf", "0", "-qmin", "10",
                    "-qmax", str(qmax), "-threads", "4"]

        def latency(name):
            cmd = [latency_bin, "--display", display, "--seconds", str(args.latency_seconds),
                   "--setting", str(args.setting)]
            cmd += ["--ours"] if name == "ours" else (
                ["--ffmpeg", "--"] + ffmpeg_args(str(fps)) + ["-flush_packets", "1", "-f", "flv",
                                                              "pipe:1"])
            _, _, text = run(cmd, xvfb.pid, env, tmp)
            kv = dict(item.split("=") for item in text.split())
            print(f"latency {name:6s}: {kv['pictures']} pictures, {float(kv['fps']):.2f} fps, "
                  f"p50 {kv['p50_ms']} ms, p95 {kv['p95_ms']} ms", flush=True)
            return float(kv["p50_ms"]), float(kv["p95_ms"])

        def cpu_window(pids, seconds, during=None):
            """% of one core used by pids over `seconds` (during: called every 0.1 s)."""
            c0 = sum(proc_cpu(p) for p in pids)
            t0 = time.monotonic()
            while time.monotonic() - t0 < seconds:
                if during:
                    during()
                time.sleep(0.1)
            return 100 * (sum(proc_cpu(p) for p in pids) - c0) / (time.monotonic() - t0)

        def still_screen():
            """Freezes the content; still-screen CPU, PSNR and the server's resident size."""
            out = {}
            player.send_signal(signal.SIGSTOP)
            time.sleep(0.5)
            ours(40, False, name="still.h264")
            ours(40, False, full=True, name="still-full.h264")
            a = last_frame_yuv(os.path.join(tmp, "still.h264"), args.width, args.height, tmp)
            b = last_frame_yuv(os.path.join(tmp, "still-full.h264"), args.width, args.height, tmp)
            out["psnr"] = psnr(a, b)
            server = subprocess.Popen([server_bin, "--port", "55550", "--setting",
                                       str(args.setting), "--log-dir", tmp + "/"],
                                      env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            try:
                port = None
                deadline = time.time() + 15
                while time.time() < deadline and port is None:
                    line = server.stdout.readline().decode()
                    if line.startswith("listening "):
                        port = int(line.split()[1])
                if port is None:
                    sys.exit("mirror_test_server did not start")
                time.sleep(1)
                out["rss_idle"] = proc_rss_mb(server.pid)
                out["anon_idle"] = proc_rss_mb(server.pid, "RssAnon")
                url = f"http://127.0.0.1:{port}/plimmirror-760ba1810b647cb0.flv"

                def client():
                    return subprocess.Popen(["curl", "-s", "-o", "/dev/null", url],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

                def stop(proc):
                    proc.terminate()
                    proc.wait(5)

                reader = client()
                time.sleep(3)  # the session starts and the picture settles
                out["still_cpu"] = cpu_window([server.pid, xvfb.pid], args.still_seconds)
                moves = [0]

                def move():
                    moves[0] += 1
                    x = 400 + 300 * (moves[0] % 2)
                    subprocess.run(["xdotool", "mousemove", str(x), "500"], env=env, check=True)

                out["pointer_cpu"] = cpu_window([server.pid, xvfb.pid], args.still_seconds / 2, move)
                stop(reader)
                # A session of moving content for the resident size (with --sound:
                # the player with its sound connection while a tone plays).
                player.send_signal(signal.SIGCONT)
                tone = None
                if args.sound:
                    reader = subprocess.Popen(
                        [receiver_bin, "--player", "--view", "1920x1080", "--audio", "--frames",
                         "0", "--seconds", str(args.session_seconds), url],
                        env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                    tone = play_tone(env)
                else:
                    reader = client()
                peak = 0.0
                t0 = time.monotonic()
                while time.monotonic() - t0 < args.session_seconds:
                    peak = max(peak, proc_rss_mb(server.pid))
                    time.sleep(0.5)
                if tone:
                    # The player ends by itself after the session and prints its figures.
                    text = reader.communicate(timeout=30)[0].decode()
                    for proc in tone:
                        stop(proc)
                    kv = dict(line.split("=", 1) for line in text.splitlines() if "=" in line)
                    out["audio_parts"] = int(kv.get("audio_parts", "0"))
                else:
                    stop(reader)
                time.sleep(3)
                out["rss_peak"] = peak
                out["rss_after"] = proc_rss_mb(server.pid)
                out["anon_after"] = proc_rss_mb(server.pid, "RssAnon")
                # Many short sessions: each reads for half a second.
                for _ in range(args.short_sessions):
                    reader = client()
                    time.sleep(0.5)
                    stop(reader)
                time.sleep(3)
                out["rss_short"] = proc_rss_mb(server.pid)
                out["anon_short"] = proc_rss_mb(server.pid, "RssAnon")
            finally:
                server.terminate()
                server.wait(10)
                player.send_signal(signal.SIGCONT)
            return out

        lat = {"ours": [], "ffmpeg": []}
        results = {"ours": {"paced": [], "unpaced": []}, "ffmpeg": {"paced": [], "unpaced": []}}
        full_unpaced, full_paced = [], []
        for r in range(args.rounds):
            for name, fn in (("ours", ours), ("ffmpeg", ffmpeg)) if r % 2 == 0 else (
                    ("ffmpeg", ffmpeg), ("ours", ours)):
                wall, cpu, n, size, kv = fn(args.paced_frames, False)
                results[name]["paced"].append((wall, cpu, n, size, kv))
                print(f"round {r} {name:6s} paced:   {n} frames in {wall:6.2f} s, "
                      f"{1000 * cpu / n:6.2f} ms CPU/frame, {size * 8 / (n / fps) / 1000:7.1f} kbit/s"
                      + (f", fps {float(kv['fps']):.2f}" if kv else ""), flush=True)
                wall, cpu, n, size, kv = fn(args.unpaced_frames, True)
                results[name]["unpaced"].append((wall, cpu, n, size, kv))
                print(f"round {r} {name:6s} unpaced: {n} frames in {wall:6.2f} s = "
                      f"{n / wall:6.1f} fps, {1000 * cpu / n:6.2f} ms CPU/frame", flush=True)
                if name == "ours":
                    wall, cpu, n, size, kv = ours(args.paced_frames, False, full=True)
                    full_paced.append((wall, cpu, n, size, kv))
                    print(f"round {r} ours   paced, all changed: {n} frames, "
                          f"{1000 * cpu / n:6.2f} ms CPU/frame", flush=True)
                    wall, cpu, n, size, kv = ours(args.unpaced_frames, True, full=True)
                    full_unpaced.append((wall, cpu, n, size, kv))
                    print(f"round {r} ours   unpaced, all changed: {n} frames in {wall:6.2f} s = "
                          f"{n / wall:6.1f} fps, {1000 * cpu / n:6.2f} ms CPU/frame", flush=True)
                if os.access(latency_bin, os.X_OK):
                    lat[name].append(latency(name))

        still = still_screen() if os.access(server_bin, os.X_OK) else None

        def cpu_per_frame(rows):
            return sum(c for _, c, _, _, _ in rows) / sum(n for _, _, n, _, _ in rows)

        def capacity(rows):
            return sum(n for _, _, n, _, _ in rows) / sum(w for w, _, _, _, _ in rows)

        print()
        # --rounds 0: the still screen and memory figures only.
        if args.rounds:
            o, f = results["ours"], results["ffmpeg"]
            our_fps = sum(float(kv["fps"]) for *_, kv in o["paced"]) / len(o["paced"])
            our_kbps = sum(float(kv["kbps"]) for *_, kv in o["paced"]) / len(o["paced"])
            print(f"setting {args.setting}: {args.width}x{args.height} from {sw}x{sh}, "
                  f"{fps} fps, {kbps} kbit/s")
            print(f"CPU per delivered frame (process + X server), ours/ffmpeg: "
                  f"{cpu_per_frame(o['paced']) / cpu_per_frame(f['paced']):.2f}  "
                  f"({1000 * cpu_per_frame(o['paced']):.2f} ms / {1000 * cpu_per_frame(f['paced']):.2f} ms); "
                  f"every picture changed: {cpu_per_frame(full_paced) / cpu_per_frame(f['paced']):.2f} "
                  f"({1000 * cpu_per_frame(full_paced):.2f} ms)")
            print(f"unpaced capacity, ours/ffmpeg: {capacity(o['unpaced']) / capacity(f['unpaced']):.2f}  "
                  f"({capacity(o['unpaced']):.1f} fps / {capacity(f['unpaced']):.1f} fps); "
                  f"every picture changed: {capacity(full_unpaced) / capacity(f['unpaced']):.2f} "
                  f"({capacity(full_unpaced):.1f} fps)")
            if lat["ours"] and lat["ffmpeg"]:
                def mean(v):
                    return sum(v) / len(v)
                o50, o95 = mean([a for a, _ in lat["ours"]]), mean([b for _, b in lat["ours"]])
                f50, f95 = mean([a for a, _ in lat["ffmpeg"]]), mean([b for _, b in lat["ffmpeg"]])
                print(f"capture-to-decoded latency, ours/ffmpeg: p50 {o50 / f50:.2f} "
                      f"({o50:.1f} ms / {f50:.1f} ms), p95 {o95 / f95:.2f} ({o95:.1f} ms / {f95:.1f} ms)")
            print(f"our delivered rate: {our_fps:.2f} fps (setting {fps}), "
                  f"{our_kbps:.0f} kbit/s (setting {kbps}, {100 * (our_kbps / kbps - 1):+.0f} %)")
        if still:
            print(f"still screen, server + X server: {still['still_cpu']:.1f} % of one core; "
                  f"pointer moving: {still['pointer_cpu']:.1f} %")
            print(f"still picture PSNR against every picture converted: {still['psnr']:.1f} dB")
            print(f"server resident size: idle {still['rss_idle']:.0f} MB, "
                  f"{args.session_seconds:.0f} s session peak {still['rss_peak']:.0f} MB, "
                  f"after {still['rss_after']:.0f} MB, after {args.short_sessions} short sessions "
                  f"{still['rss_short']:.0f} MB"
                  + (f"; with sound ({still['audio_parts']} sound parts received)"
                     if "audio_parts" in still else ""))
            print(f"  of it private (RssAnon): idle {still['anon_idle']:.1f} MB, after the session "
                  f"{still['anon_after']:.1f} MB, after the short sessions {still['anon_short']:.1f} MB")
    finally:
        player.send_signal(signal.SIGTERM)
        try:
            player.wait(5)
        except subprocess.TimeoutExpired:
            player.kill()
            player.wait()
        xvfb.terminate()
        try:
            xvfb.wait(5)
        except subprocess.TimeoutExpired:
            xvfb.kill()
            xvfb.wait()
        if pulse:
            pulse.terminate()
            try:
                pulse.wait(5)
            except subprocess.TimeoutExpired:
                pulse.kill()
                pulse.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
