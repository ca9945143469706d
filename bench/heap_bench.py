"""The firmware heap at each entry point's worst input: every row of the large-input harness
(tests/system/test_large_inputs.py), each REST route that takes a body with every costly shape,
from the local host and through the cloud tunnel, the files the device parses after an upload
(the Mivo timer's Lottie animation as the wave with 2, 5, 10 and 40 copies of its layer), the
largest draw, the largest uploaded images, an animation and every face of text drawn, on a quiet
device, with Wi-Fi peers holding every connection they may, with every kind of input at once, and
with the heap held low while the device saves and reads its own settings. For
each entry point, the lowest free heap of its rows against the whole heap, what that leaves, and
its worst row (goal: at least 64 KiB left in every row). With --short (TAVRIK_BENCH_SHORT=1) the
harness's sample of the rows.

Usage: heap_bench.py FIRMWARE"""
import os
import pathlib
import signal
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "system"))

import test_large_inputs as large  # noqa: E402

SHORT = os.environ.get("TAVRIK_BENCH_SHORT") == "1"


class Folders:
    """The folders the harness asks pytest for, under one temporary folder."""

    def __init__(self):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="tavrik-heap-bench-"))
        self.count = 0

    def mktemp(self, name):
        self.count += 1
        path = self.root / f"{name}{self.count}"
        path.mkdir()
        return path


def end_on_signal(number, frame):
    raise SystemExit(128 + number)


def main():
    for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(number, end_on_signal)
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    tally = large.sweep(Folders(), sys.argv[1], all_rows=not SHORT)
    print(tally.line())
    width = max(len(entry) for entry in tally.tried)
    missed = 0
    for entry, rows in sorted(tally.tried.items(), key=lambda item: min(item[1].values())):
        shape, low = min(rows.items(), key=lambda row: row[1])
        left = "ok" if low >= large.GOAL_LEFT else "BELOW GOAL"
        missed += low < large.GOAL_LEFT
        print(f"heap {entry:<{width}}  lowest free {low:>8} of {large.HEAP_TOTAL} ({low // 1024:>5} KiB left, "
              f"goal {large.GOAL_LEFT // 1024} KiB: {left}) at {shape}; {len(rows)} rows")
    for failure in tally.failures[:40]:
        print(f"heap: {failure}")
    print(f"heap: {len(tally.tried)} entry points, {missed} below the goal")
    return 0 if not tally.failures else 1


if __name__ == "__main__":
    sys.exit(main())
