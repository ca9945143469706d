"""The hostile-input walk in full: every value of its tables on every route, command, header case
and WebSocket frame (the test run walks a sample of them), with the walk's line and the time of
each of its walks. --short (TAVRIK_BENCH_SHORT=1) walks the full tables on the clock's routes and
the date command only, enough to see that the full walk still runs.

Usage: hostile_input_bench.py FIRMWARE"""
import os
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
SHORT = os.environ.get("TAVRIK_BENCH_SHORT") == "1"


def main():
    firmware = sys.argv[1]
    env = os.environ | {"TAVRIK_FIRMWARE": firmware, "TAVRIK_HOSTILE_FULL": "1"}
    if SHORT:
        env["TAVRIK_HOSTILE_ONLY"] = r"^(time/timestamp|time/timezone|date)$"
    began = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="tavrik-hostile-") as base:
        run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", f"--basetemp={base}",
                              str(ROOT / "tests" / "system" / "test_hostile_input.py")],
                             cwd=ROOT / "tests" / "system", env=env, capture_output=True, text=True)
    wall = time.monotonic() - began
    lines = [line for line in run.stdout.splitlines() if line.startswith("hostile input")]
    print("\n".join(lines) if lines else run.stdout[-4000:])
    print(f"hostile input, full walk{' (the clock routes and date only)' if SHORT else ''}: {wall:.1f} s wall, "
          f"{'passed' if run.returncode == 0 else 'FAILED'}")
    if run.returncode != 0:
        print(run.stdout[-6000:] + run.stderr[-2000:])
    return run.returncode


if __name__ == "__main__":
    sys.exit(main())
