"""A private Xvfb for the mirror benchmarks (imported by run_bench.py and
glass_to_glass/run_g2g.py)."""
import os
import subprocess
import sys
import time


def start_xvfb(width, height):
    """Starts Xvfb at width x height x 24 on a free display number; returns
    (process, ":N"). Exits the benchmark when it does not start in 15 s."""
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
