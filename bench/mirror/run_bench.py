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
and our delivered frame rate and bit rate against the setting.

  bench/mirror/run_bench.py [--build build-capture] [--setting 1] [--rounds 2]
                            [--paced-frames 200] [--unpaced-frames 300]
Needs: Xvfb, ffplay, ffmpeg, xdotool. Local only; sends nothing anywhere.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SETTINGS = {1: (20, 4000, 15), 2: (25, 2000, 20), 3: (30, 1000, 25)}  # fps, kbit/s, qmax
TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def start_xvfb(width, height):
    r, w = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp",
         "-noreset"], pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    number = b""
    deadline = time.time() + 15
    while time.time() < deadline:
        ch = os.read(r, 1)
        if not ch or ch == b"\n":
            break
        number += ch
    os.close(r)
    if not number:
        proc.kill()
        sys.exit("Xvfb did not start")
    return proc, ":" + number.decode()


def proc_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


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
    args = ap.parse_args()
    ours_bin = os.path.join(args.build, "bench", "mirror_pipeline_bench")
    latency_bin = os.path.join(args.build, "bench", "mirror_latency_bench")
    if not os.access(ours_bin, os.X_OK):
        sys.exit(f"build {ours_bin} first (cmake --build {args.build} --target mirror_pipeline_bench)")
    fps, kbps, qmax = SETTINGS[args.setting]
    sw, sh = 1920, 1080
    tmp = tempfile.mkdtemp(prefix="kv-bench-")
    xvfb, display = start_xvfb(sw, sh)
    env = dict(os.environ, DISPLAY=display, SDL_AUDIODRIVER="dummy")
    player = subprocess.Popen(
        ["ffplay", "-loglevel", "quiet", "-f", "lavfi", "-i", f"testsrc2=size={sw}x{sh}:rate=30",
         "-noborder", "-left", "0", "-top", "0", "-an"],
        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(3)
        subprocess.run(["xdotool", "mousemove", "700", "400"], env=env, check=True)

        def ours(frames, unpaced):
            out = os.path.join(tmp, "ours.h264")
            cmd = [ours_bin, "--display", display, "--width", str(args.width), "--height",
                   str(args.height), "--setting", str(args.setting), "--frames", str(frames),
                   "--out", out] + (["--unpaced"] if unpaced else [])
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

        lat = {"ours": [], "ffmpeg": []}
        results = {"ours": {"paced": [], "unpaced": []}, "ffmpeg": {"paced": [], "unpaced": []}}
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
                if os.access(latency_bin, os.X_OK):
                    lat[name].append(latency(name))

        def cpu_per_frame(rows):
            return sum(c for _, c, _, _, _ in rows) / sum(n for _, _, n, _, _ in rows)

        def capacity(rows):
            return sum(n for _, _, n, _, _ in rows) / sum(w for w, _, _, _, _ in rows)

        o, f = results["ours"], results["ffmpeg"]
        our_fps = sum(float(kv["fps"]) for *_, kv in o["paced"]) / len(o["paced"])
        our_kbps = sum(float(kv["kbps"]) for *_, kv in o["paced"]) / len(o["paced"])
        print()
        print(f"setting {args.setting}: {args.width}x{args.height} from {sw}x{sh}, "
              f"{fps} fps, {kbps} kbit/s")
        print(f"CPU per delivered frame (process + X server), ours/ffmpeg: "
              f"{cpu_per_frame(o['paced']) / cpu_per_frame(f['paced']):.2f}  "
              f"({1000 * cpu_per_frame(o['paced']):.2f} ms / {1000 * cpu_per_frame(f['paced']):.2f} ms)")
        print(f"unpaced capacity, ours/ffmpeg: {capacity(o['unpaced']) / capacity(f['unpaced']):.2f}  "
              f"({capacity(o['unpaced']):.1f} fps / {capacity(f['unpaced']):.1f} fps)")
        if lat["ours"] and lat["ffmpeg"]:
            def mean(v):
                return sum(v) / len(v)
            o50, o95 = mean([a for a, _ in lat["ours"]]), mean([b for _, b in lat["ours"]])
            f50, f95 = mean([a for a, _ in lat["ffmpeg"]]), mean([b for _, b in lat["ffmpeg"]])
            print(f"capture-to-decoded latency, ours/ffmpeg: p50 {o50 / f50:.2f} "
                  f"({o50:.1f} ms / {f50:.1f} ms), p95 {o95 / f95:.2f} ({o95:.1f} ms / {f95:.1f} ms)")
        print(f"our delivered rate: {our_fps:.2f} fps (setting {fps}), "
              f"{our_kbps:.0f} kbit/s (setting {kbps}, {100 * (our_kbps / kbps - 1):+.0f} %)")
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
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
