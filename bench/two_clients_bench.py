"""Two clients at once on one resource, many rounds of every row of the system test
(tests/system/test_two_clients.py) on one device: per resource and pair the rounds, the refusals,
the rounds that lost data (goal 0), those where REST, the files and the displays disagreed (goal
0), the answers that were no clear refusal (goal 0), and the seconds a round takes. A row whose
rounds restart the device (an update) takes its share of ROUNDS, as in the test.

Usage: two_clients_bench.py FIRMWARE [ROUNDS]"""
import os
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "system"))

from test_two_clients import ROWS, rounds_of, start_rig  # noqa: E402

SHORT = os.environ.get("TAVRIK_BENCH_SHORT") == "1"


def main():
    firmware = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else (2 if SHORT else 40)
    with tempfile.TemporaryDirectory(prefix="two_clients_bench") as folder:
        rig = start_rig(firmware, pathlib.Path(folder))
        seconds = {}
        crashed = False
        try:
            for row in ROWS:
                began = time.monotonic()
                for _ in range(rounds_of(row, rounds)):
                    row.round_fn(rig, row)
                    if rig.device.process.poll() is not None:
                        crashed = True
                        break
                seconds[row] = (time.monotonic() - began) / max(row.rounds, 1)
                if crashed:
                    break
        finally:
            rig.close()
            rig.device.stop()
            rig.cloud.close()
            rig.broker.close()
        width = max(len(f"{row.resource} | {row.pair}") for row in ROWS)
        print(f"{'resource | pair':<{width}}  rounds  refused  lost  disagreed  unclear  s/round")
        for row in ROWS:
            name = f"{row.resource} | {row.pair}"
            print(f"{name:<{width}}  {row.rounds:6}  {row.refused:7}  {row.lost:4}  {row.disagreed:9}  "
                  f"{len(row.unclear):7}  {seconds.get(row, 0.0):7.2f}")
        failing = [row for row in ROWS if row.lost or row.disagreed or row.unclear]
        print(f"{sum(r.lost for r in ROWS)} rounds lost data, {sum(r.disagreed for r in ROWS)} disagreed, "
              f"{sum(len(r.unclear) for r in ROWS)} unclear answers (goal 0, 0 and 0); "
              f"{'the device crashed' if crashed or 'CRASH' in rig.device.console() else 'no crash'}", flush=True)
        for row in failing[:5]:
            print(f"  {row.resource} | {row.pair}: {(row.notes + row.unclear)[:3]}")
        return 1 if crashed or failing or "CRASH" in rig.device.console() else 0


if __name__ == "__main__":
    sys.exit(main())
