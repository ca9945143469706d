"""Power cuts across whole updates (tests/system/test_update_power_cuts.py): each run checks the
update server, downloads, unpacks, prepares, restarts through the update boot path and its stage
(firmware, both co-processor images, resources), and is killed with SIGKILL at a moment drawn from
the seed, one in each equal slice of an update's time. After each cut the device boots until it
has settled. The line says the cuts made, the devices left with a mix of old and new (goal 0),
those that did not boot (goal 0) and the cut stages that were not said (goal 0), and where the
cuts landed. Then the same for cuts in a row: each device is cut four times at consecutive boots,
the first in its update and each of the others at the same part of the boot that follows (where
the person tries again, or the stage takes up what it left), every part from the check to the
stage's end in turn. A failed device's folder is kept and named. --short (TAVRIK_BENCH_SHORT)
makes two cuts and three devices cut in a row, at parts spread over the update.

Usage: update_power_cut_bench.py FIRMWARE [CUTS [SEED [DEVICES_CUT_IN_A_ROW]]]"""
import collections
import os
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "system"))

from test_update_power_cuts import Measured, run  # noqa: E402

SHORT = os.environ.get("TAVRIK_BENCH_SHORT") == "1"
IN_A_ROW = 4


def report(label, outcomes, parts, seed, folder, began):
    """The run's line (and its first few failed devices); whether it met its goals."""
    span = parts[-1][2]
    mixed = [o for o in outcomes if o["booted"] and o["state"] not in ("old", "new")]
    dead = [o for o in outcomes if not o["booted"]]
    unsaid = [o for o in outcomes if o["booted"] and o["unsaid"]]
    where = collections.Counter(o["phase"] for o in outcomes)
    spread = ", ".join(f"{name} {where[name]}" for name, _, _ in parts)
    print(f"{label} over an update of {span:.1f} s (seed {seed}); "
          f"{len(mixed)} devices left mixed, {len(dead)} did not boot (goal 0 and 0), "
          f"{len(unsaid)} cut stages not said (goal 0); cuts aimed at: {spread}; "
          f"{time.monotonic() - began:.0f} s in all", flush=True)
    for o in (mixed + dead + unsaid)[:5]:
        print(f"  {o['name']}: cut at {o['delay']:.2f} s ({o['phase']}) and again there at {o.get('later', [])} of the "
              f"boots after: {o['state']}, booted {o['booted']}, folder {folder / o['name']}")
    return not (mixed or dead or unsaid)


def main():
    firmware = sys.argv[1]
    cuts = int(sys.argv[2]) if len(sys.argv) > 2 else (2 if SHORT else 200)
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 20260321
    devices = int(sys.argv[4]) if len(sys.argv) > 4 else (3 if SHORT else 100)
    workers = int(os.environ.get("TAVRIK_BENCH_UPDATE_WORKERS", "3"))
    folder = pathlib.Path(tempfile.mkdtemp(prefix="tavrik-update-cuts-"))
    # One update server, template device and measured update for both runs.
    measured = Measured(firmware, folder)
    ok = True
    try:
        for in_a_row, count, prefix in ((1, cuts, "cut"), (IN_A_ROW, devices, "row")):
            if count == 0:
                continue
            began = time.monotonic()
            done = [0]

            def progress(outcome):
                done[0] += 1
                if done[0] % 20 == 0:
                    print(f"  {done[0]} of {count} {'devices' if in_a_row > 1 else 'cuts'}", flush=True)

            outcomes, parts = run(firmware, folder, count, seed, workers=workers, progress=progress, in_a_row=in_a_row,
                                  measured=measured, prefix=prefix)
            if in_a_row > 1:
                label = (f"update power cuts in a row: {len(outcomes)} devices cut {in_a_row} times at consecutive "
                         f"boots, each time at the same part of the update, {in_a_row * len(outcomes)} cuts by SIGKILL")
            else:
                label = f"update power cuts: {len(outcomes)} cuts by SIGKILL"
            ok = report(label, outcomes, parts, seed, measured.world.folder, began) and ok
    finally:
        measured.close()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
