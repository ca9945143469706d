"""Power cuts at random moments of a whole update, as a failing supply makes them: a device checks
its update server, downloads a bundle with new firmware, both co-processor images and resources
that replace old ones, unpacks, prepares, restarts through the update boot path and its stage;
the process is killed (SIGKILL) at a moment drawn from a seed across all of that. Cut in a row,
the device is cut again in each of the boots that follow at the same part of the update (where
the person tries again, or the stage takes up what it left). Then power comes back: the device
boots (on virtual time) until it has settled, and the firmware, the co-processor's images and
the resources must together be all old or all new, and a stage that was cut off must be said.
run() is the bench's (bench/update_power_cut_bench.py); the tests here are short runs of it."""
import hashlib
import http.server
import json
import os
import pathlib
import random
import re
import signal
import subprocess
import threading
import time
import urllib.request

import pytest

from conftest import Device, boot, wait_for
from test_update import HW_TARGET, NEW_VERSION, QuietHandler, curl, make_bundle, reported_version, rps_image, start
from test_update_boot import coproc_versions, listing, put

# Files the resources replace, and files they add; old and new differ in size, so that one listing
# tells them apart.
REPLACED = {f"apps_assets/cut_test/r{i:02d}.bin": (b"o" * (100 + i), b"n" * (300 + i)) for i in range(16)}
ADDED = {f"shared/cut_test/deep/a{i:02d}.bin": (None, b"a" * (500 + i)) for i in range(8)}
RESOURCES = {**REPLACED, **ADDED}
NEW_RADIO, NEW_APP = "1711.5.11.3.0.4.9", "1711.6.11.3.0.4.1"
# The parts of an update a cut is aimed at, each from the moment it is seen to begin: by the
# updater's action in the status reply, or by the stage's line on the console.
PHASES = [
    ("check", None),
    ("download", "download"),
    ("verify", "sha_verification"),
    ("unpack", "unpack"),
    ("prepare", "prepare"),
    ("restart", "apply"),
    ("stage", "Update stage: started"),
    ("co-processor", "Update stage: flashing the co-processor's radio stack"),
    ("resources", "Update stage: co-processor application installed"),
    ("stage end", "Update stage: resources installed"),
]
# The parts the stage runs at a boot after a cut, and the lines it begins them with there (a
# part an earlier start finished says nothing).
STAGE_PHASES = {
    "stage": ["Update stage: started"],
    "co-processor": ["Update stage: flashing the co-processor's"],
    "resources": ["Update stage: co-processor application installed", "Update stage: unpacking the resources"],
    "stage end": ["Update stage: resources installed"],
}
END = "Update stage: done, restarting"
# A part seen to begin in the same poll as the next gets this much time to be cut in.
SHORTEST_PART_S = 0.05


class QuietServer(http.server.ThreadingHTTPServer):
    """A peer cut off half-way through a download is what these runs are about: no traceback."""

    def handle_error(self, request, client_address):
        pass


def resources_archive(folder):
    src = folder / "resources-src"
    for name, (_, new) in RESOURCES.items():
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        (src / name).write_bytes(new)
    archive = folder / "resources.tgz"
    subprocess.run(["tar", "-C", str(src), "-czf", str(archive), "."], check=True)
    return archive.read_bytes()


class World:
    """The update server with its bundle, and a device provisioned with the old resources, to copy
    for each cut."""

    def __init__(self, firmware, folder):
        self.firmware = firmware
        self.folder = pathlib.Path(folder)
        www = self.folder / "www"
        www.mkdir(parents=True)
        extra = {"radio.rps": rps_image(40000, major=5), "app.rps": rps_image(30000, major=6, build=1),
                 "resources.tgz": resources_archive(self.folder)}
        # A firmware image of a MiB that does not compress: the download, the check and the unpack
        # take long enough to be cut.
        payload = random.Random(1).randbytes(1 << 20)
        bundle = make_bundle(www, "full.tgz", payload=payload, extra=extra, updater_sil_radio_fw="radio.rps",
                             updater_sil_fw="app.rps", updater_resources="resources.tgz")
        self.server = QuietServer(("127.0.0.1", 0), lambda *a: QuietHandler(*a, directory=str(www)))
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        base = f"http://127.0.0.1:{self.server.server_address[1]}"
        directory = {"channels": [{"id": "release", "versions": [{"version": NEW_VERSION, "changelog": "everything",
                     "files": [{"target": f"f{HW_TARGET}", "type": "update_tgz", "url": base + "/full.tgz",
                                "sha256": hashlib.sha256(bundle.read_bytes()).hexdigest()}]}]}]}
        (www / "directory.json").write_text(json.dumps(directory))
        self.template = self.folder / "template"
        self.template.mkdir()
        status, console = boot(firmware, self.template, "--for", "4", "--virtual", timeout=180)
        assert status == 0, console[-3000:]
        self.old_version = reported_version(console)
        self.old_coproc = coproc_versions(self.template)
        settings = {"version": 1, "values": {"check_url": base + "/directory.json", "check_channel_id": "release",
                    "check_startup_interval": 600000, "check_interval": 18000000, "autoupdate_enabled": False,
                    "autoupdate_interval_start": 120, "autoupdate_interval_end": 300}}
        put(firmware, self.template, "/apps_data/updater/settings.json", json.dumps(settings).encode(), self.folder)
        for name, (old, _) in REPLACED.items():
            put(firmware, self.template, "/" + name, old, self.folder)

    def close(self):
        self.server.shutdown()

    def copy(self, name):
        d = self.folder / name
        # The eMMC image is sparse: a plain copy would write its whole size out.
        subprocess.run(["cp", "-a", "--sparse=always", str(self.template), str(d)], check=True)
        return d

    def resources(self, d):
        """"old", "new" or "mixed": the resources on the device together."""
        seen = {}
        for folder in sorted({str(pathlib.PurePosixPath(name).parent) for name in RESOURCES}):
            for entry, size in listing(self.firmware, d, "/ext/" + folder).items():
                seen[folder + "/" + entry] = size
        kinds = set()
        for name, (old, new) in RESOURCES.items():
            size = seen.get(name)
            kinds.add("old" if size == (len(old) if old is not None else None) else "new" if size == len(new) else "other")
        return kinds.pop() if len(kinds) == 1 and "other" not in kinds else "mixed"


def install(device, stop):
    """What a person does: a check, then the installation of the version found."""
    try:
        if curl(device, "update/check", "POST")[0] != 200:
            return
        found = lambda: stop.is_set() or json.loads(curl(device, "update/status")[1])["check"]["available_version"] == NEW_VERSION
        if wait_for(found, 30) and not stop.is_set():
            curl(device, f"update/install?version={NEW_VERSION}", "POST")
    except (ValueError, KeyError, subprocess.TimeoutExpired):
        pass  # the cut came first


def coproc_program_gone(d):
    """Whether no co-processor simulator program is left running on the device's folder."""
    state = str(d / "coproc")
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            if state.encode() in pathlib.Path(f"/proc/{pid}/cmdline").read_bytes():
                return False
        except OSError:
            pass
    return True


def settle(world, d, outcome, killed):
    """Power back after the last cut: the device boots until it has settled; what became of it."""
    wait_for(lambda: coproc_program_gone(d), 10)
    status, console = boot(world.firmware, d, "--for", "8", "--virtual", timeout=300)
    outcome["booted"] = status == 0 and "Startup complete" in console
    version = reported_version(console.split("Update stage: done")[-1]) if outcome["booted"] else None
    coproc = coproc_versions(d)
    resources = world.resources(d)
    old = version == world.old_version and coproc == world.old_coproc and resources == "old"
    new = version == NEW_VERSION and coproc == (NEW_RADIO, NEW_APP) and resources == "new"
    outcome["state"] = "old" if old else "new" if new else f"mixed (firmware {version}, co-processor {coproc}, resources {resources})"
    # A stage that was cut off is said at a boot after, whichever way it ended; one cut only
    # after its result was saved (before it could log its end) has nothing left to say but that
    # result, which the updater gives.
    last = killed.rfind("Update stage: started")
    stage_cut = last >= 0 and END not in killed[last:] and "has ended already" not in console
    said = [line for line in (killed[max(last, 0):] + console).splitlines() if "The last update" in line]
    outcome["unsaid"] = stage_cut and not said
    outcome["console"] = console
    outcome["killed"] = killed
    if outcome["booted"] and (old or new) and not outcome["unsaid"]:
        subprocess.run(["rm", "-rf", str(d)])
    return outcome


def allowed(device):
    """Whether the device would install now (its battery's charge is known)."""
    try:
        return json.loads(curl(device, "update/status")[1])["install"]["is_allowed"]
    except (ValueError, KeyError, subprocess.TimeoutExpired):
        return False


def cut_again(world, d, phase, fraction, rng):
    """One more boot after a cut, cut at the same part of the update: a part the person's update
    runs is cut at its moment after the person tries again; a part of the stage once the stage
    begins it at this boot (a part it finished earlier, by then a moment of the boot drawn from
    rng). Its console."""
    _, begins, ends = world.parts[phase]
    device = Device(world.firmware, d, wait_timeout=60)
    stop = threading.Event()
    person = None
    if phase not in STAGE_PHASES:
        # Up again (through a stage the last cut left, if any), the person starts over.
        up = device.wait_for("Startup complete", timeout=120) and device.wait_for("Web server on 127.0.0.1:", timeout=30)
        if up:
            device.port = int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", device.console()).group(1))
            wait_for(lambda: allowed(device), 30)
            person = threading.Thread(target=install, args=(device, stop), daemon=True)
            began = time.monotonic()
            person.start()
            time.sleep(max(0.0, began + begins + fraction * (ends - begins) - time.monotonic()))
    else:
        # The part may not come again at this boot (an earlier start finished it, or no stage
        # runs): then the cut lands within a second of the stage's end or of the start-up.
        seen = lambda: any(line in device.console() for line in STAGE_PHASES[phase])
        over = lambda: any(line in device.console() for line in (END, "Update stage: failed", "Startup complete"))
        deadline = time.monotonic() + 2 * world.boot_span + 10
        while time.monotonic() < deadline and not seen() and not over() and device.process.poll() is None:
            time.sleep(0.01)
        time.sleep(fraction * (ends - begins) if seen() else rng.uniform(0.0, 1.0))
    device.process.send_signal(signal.SIGKILL)
    device.process.wait(timeout=30)
    stop.set()
    if person:
        person.join(timeout=70)
    console = device.console()
    device.stop()
    return console


def cut(world, name, phase, delay, later=(), rng=None):
    """One update cut at delay seconds after its check began, and then a boot after it for each
    of later (fractions of the part), cut again at the same part; what became of the device."""
    d = world.copy(name)
    device = start(world.firmware, d)
    stop = threading.Event()
    person = threading.Thread(target=install, args=(device, stop), daemon=True)
    began = time.monotonic()
    person.start()
    time.sleep(max(0.0, began + delay - time.monotonic()))
    device.process.send_signal(signal.SIGKILL)
    device.process.wait(timeout=30)
    stop.set()
    person.join(timeout=70)
    killed = device.console()
    for fraction in later:
        wait_for(lambda: coproc_program_gone(d), 10)
        killed += cut_again(world, d, phase, fraction, rng)
    outcome = {"name": name, "delay": delay, "phase": phase, "later": [round(f, 2) for f in later]}
    return settle(world, d, outcome, killed)


def install_action(device):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{device.port}/api/update/status", timeout=2) as reply:
            return json.loads(reply.read())["install"]["action"]
    except (OSError, ValueError, KeyError):
        return None


def measure(world):
    """When each part of a whole update begins here, from its check on: [(part, begins, ends)]."""
    d = world.copy("reference")
    device = start(world.firmware, d)
    seen = {}
    try:
        began = time.monotonic()
        person = threading.Thread(target=install, args=(device, threading.Event()), daemon=True)
        person.start()
        seen["check"] = 0.0
        while END not in device.console() and time.monotonic() - began < 240:
            now = time.monotonic() - began
            marks = [install_action(device)] if "Update stage: started" not in device.console() else []
            marks += [marker for _, marker in PHASES if marker and marker in device.console()]
            for name, marker in PHASES:
                if marker in marks and name not in seen:
                    seen[name] = now
            time.sleep(0.01)
        assert END in device.console(), device.console()[-5000:]
        seen["end"] = time.monotonic() - began
        done = lambda: "The last update was installed" in device.console().split(END)[-1]
        assert wait_for(done, 120), device.console()[-5000:]
    finally:
        device.stop()
        subprocess.run(["rm", "-rf", str(d)])
    # A part seen to begin with the next is given the shortest time a cut may aim at.
    order = [name for name, _ in PHASES if name in seen] + ["end"]
    return [(a, seen[a], max(seen[b], seen[a] + SHORTEST_PART_S)) for a, b in zip(order, order[1:])]


class Measured:
    """A world and the parts of a whole update in it, measured once."""

    def __init__(self, firmware, folder):
        self.world = World(firmware, folder)
        try:
            self.parts = measure(self.world)
        except BaseException:
            self.world.close()
            raise
        self.world.parts = {name: (name, begins, ends) for name, begins, ends in self.parts}
        # A boot that finishes a stage: from the restart into the update to its end.
        restart = next((b for n, b, _ in self.parts if n == "restart"), self.parts[0][1])
        self.world.boot_span = self.parts[-1][2] - restart

    def close(self):
        self.world.close()


def run(firmware, folder, cuts, seed, workers=1, progress=None, aim=None, in_a_row=1, measured=None, prefix="cut"):
    """cuts power cuts, spread over the parts of a whole update (those named in aim, or all) and
    within each part at moments drawn from seed; the outcomes and the parts with their times.
    With in_a_row above 1, each of the cuts is a device's first, and the device is cut that many
    times in all, at the same part of each boot that follows, at moments drawn from seed. Fewer
    cuts than parts go to parts spread over the update."""
    own = measured is None
    measured = measured or Measured(firmware, folder)
    world, parts = measured.world, measured.parts
    try:
        rng = random.Random(seed)
        aimed = [p for p in parts if aim is None or p[0] in aim]
        # Part by part in turn; the k-th of n cuts in a part within the k-th n-th of its time.
        plan = [aimed[i * len(aimed) // cuts] if cuts < len(aimed) else aimed[i % len(aimed)] for i in range(cuts)]
        count = {name: sum(1 for p in plan if p[0] == name) for name, _, _ in parts}
        taken = {name: 0 for name in count}
        delays = []
        for name, begins, ends in plan:
            k = taken[name]
            taken[name] += 1
            delays.append((name, begins + (k + rng.random()) * (ends - begins) / count[name]))
        later = [tuple(rng.random() for _ in range(in_a_row - 1)) for _ in range(cuts)]
        seeds = [rng.randrange(1 << 30) for _ in range(cuts)]
        outcomes = [None] * cuts
        lock = threading.Lock()
        next_index = [0]

        def worker():
            while True:
                with lock:
                    i = next_index[0]
                    next_index[0] += 1
                if i >= cuts:
                    return
                outcomes[i] = cut(world, f"{prefix}{i:03d}", *delays[i], later=later[i], rng=random.Random(seeds[i]))
                if progress:
                    progress(outcomes[i])

        threads = [threading.Thread(target=worker) for _ in range(workers)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return outcomes, parts
    finally:
        if own:
            measured.close()


@pytest.fixture(scope="module")
def measured(firmware, tmp_path_factory):
    """One update server, template device and measured update for the runs of this file."""
    m = Measured(firmware, tmp_path_factory.mktemp("cuts"))
    yield m
    m.close()


def test_a_seeded_run_of_power_cuts_leaves_every_device_all_old_or_all_new_and_says_so(firmware, measured, tmp_path):
    # The parts where a cut once left a mix: the stage's switch-overs.
    outcomes, parts = run(firmware, tmp_path, cuts=3, seed=20260321, aim=("stage", "co-processor", "resources"),
                          workers=3, measured=measured)
    for o in outcomes:
        assert o["booted"], f"cut at {o['delay']:.2f} s ({o['phase']}): " + o["console"][-3000:]
        assert o["state"] in ("old", "new"), f"cut at {o['delay']:.2f} s ({o['phase']}): {o['state']}\n" + o["console"][-3000:]
        assert not o["unsaid"], f"cut at {o['delay']:.2f} s ({o['phase']}) not said:\n" + o["console"][-3000:]


def test_cuts_in_a_row_at_every_part_of_an_update_leave_every_device_all_old_or_all_new_and_say_so(firmware, measured,
                                                                                                     tmp_path):
    # One device per part, from the check to the stage's end, cut four times in a row there (the
    # bench cuts many devices at each).
    parts = measured.parts
    outcomes, _ = run(firmware, tmp_path, cuts=len(parts), seed=20261217, in_a_row=4, workers=3, measured=measured,
                      prefix="row")
    assert [o["phase"] for o in outcomes] == [name for name, _, _ in parts]
    assert {name for name, _, _ in parts} >= {"check", "download", "prepare", "restart", "stage", "co-processor"}
    for o in outcomes:
        where = f"cuts at {o['delay']:.2f} s ({o['phase']}) and again there at {o['later']} of the boots after"
        assert o["booted"], where + ": " + o["console"][-3000:]
        assert o["state"] in ("old", "new"), f"{where}: {o['state']}\n" + o["console"][-3000:]
        assert not o["unsaid"], f"{where} not said:\n" + o["console"][-3000:]
