"""Power cuts across whole updates (tests/system/test_update_power_cuts.py): each run checks the
update server, downloads, unpacks, prepares, restarts through the update boot path and its stage
(firmware, both co-processor images, resources), and is killed with SIGKILL at a moment drawn from
the seed, one in each equal slice of an update's time. After each cut the device boots until it
has settled. The line says the cuts made, the devices left with a mix of old and new (goal 0),
those that did not boot (goal 0) and the cut stages that were not said (goal 0), and where the
cuts landed. Then the same for cuts in a row: each device is cut once in its update and once or
twice more at moments of the boots that follow, drawn from the seed; the first cut lands from
the restart into the update on, so that each boot after it runs the stage again. A failed device's folder is
kept and named.

Usage: update_power_cut_bench.py FIRMWARE [CUTS [SEED [DEVICES_CUT_IN_A_ROW]]]"""
import collections
import os
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "system"))

from test_update_power_cuts import run  # noqa: E402

SHORT = os.environ.get("TAVRIK_BENCH_SHORT") == "1"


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
        print(f"  {o['name']}: cut at {o['delay']:.2f} s ({o['phase']}) and {o.get('later', [])} s of the boots after: "
              f"{o['state']}, booted {o['booted']}, folder {folder / o['name']}")
    return not (mixed or dead or unsaid)


def main():
    firmware = sys.argv[1]
    cuts = int(sys.argv[2]) if len(sys.argv) > 2 else (2 if SHORT else 200)
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 20260321
    devices = int(sys.argv[4]) if len(sys.argv) > 4 else (1 if SHORT else 100)
    workers = int(os.environ.get("TAVRIK_BENCH_UPDATE_WORKERS", "3"))
    ok = True
    for in_a_row, count in ((False, cuts), (True, devices)):
        if count == 0:
            continue
        folder = pathlib.Path(tempfile.mkdtemp(prefix="tavrik-update-cuts-"))
        began = time.monotonic()
        done = [0]

        def progress(outcome):
            done[0] += 1
            if done[0] % 20 == 0:
                print(f"  {done[0]} of {count} {'devices' if in_a_row else 'cuts'}", flush=True)

        # In a row, every first cut lands from the restart into the update on, so that the boots
        # after it run the stage again.
        aim = ("restart", "stage", "co-processor", "resources", "stage end") if in_a_row else None
        outcomes, parts = run(firmware, folder, count, seed, workers=workers, progress=progress, aim=aim, in_a_row=in_a_row)
        if in_a_row:
            total = sum(1 + len(o["later"]) for o in outcomes)
            label = (f"update power cuts in a row: {len(outcomes)} devices cut 2 or 3 times at consecutive boots, "
                     f"{total} cuts by SIGKILL")
        else:
            label = f"update power cuts: {len(outcomes)} cuts by SIGKILL"
        ok = report(label, outcomes, parts, seed, folder, began) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
