"""Updates as a person makes them: over the REST API with curl (the update area's replies, the
automatic update's window, a bundle made by GNU tar uploaded) and with the update command from a
local server. A whole update runs end to end: upload or download, unpack, prepare, restart, the
update boot path, the stage, and the new version reported. A bundle the device refuses leaves it
as it was, and a power cut (the process killed) during any step of the updater leaves a device
that boots the old version or the new one."""
import hashlib
import http.server
import json
import pathlib
import random
import re
import signal
import socket
import struct
import subprocess
import threading
import time
import zlib

import pytest

from conftest import Device, boot, wait_for

HW_TARGET = 40
NEW_VERSION = "9.8.7"
# An upload must bring enough within each window of this many seconds.
API_UPDATE_UPLOAD_WINDOW_S = 5


def stage_image(steps):
    body = b"".join(struct.pack("<BBH", kind, 0, len(arg)) + arg for kind, arg in steps)
    return b"TVSTAGE1" + struct.pack("<HHI", 1, len(steps), len(body)) + body


def firmware_image(version, payload):
    text = version.encode()
    return b"TVFWIMG1" + struct.pack("<HHII", len(text), 0, len(payload), zlib.crc32(text + payload)) + text + payload


def make_bundle(folder, name, payload=b"\x00\x01firmware" * 300, extra=None, version=NEW_VERSION, **manifest):
    """A bundle whose stage installs a firmware image of the version; with extra files (name:
    bytes), its stage also flashes the co-processor's images and installs the resources."""
    src = folder / ("src-" + name)
    src.mkdir()
    steps = [(1, b"installing " + name.encode()), (2, b"")] + ([(3, b""), (4, b"")] if extra else [])
    stage = stage_image(steps)
    (src / "stage.bin").write_bytes(stage)
    (src / "fw.dfu").write_bytes(firmware_image(version, payload))
    for file_name, data in (extra or {}).items():
        (src / file_name).write_bytes(data)
    fields = {"version": 1, "target": HW_TARGET, "updater_stage": "stage.bin",
              "updater_stage_crc32": zlib.crc32(stage), "updater_dfu": "fw.dfu", "update_name": name}
    fields.update(manifest)
    (src / "update.json").write_text(json.dumps(fields))
    bundle = folder / name
    subprocess.run(["tar", "-C", str(src), "-czf", str(bundle), "."], check=True)
    return bundle


def curl(device, path, method="GET", body=None, upload=None):
    args = ["curl", "-s", "-m", "60", "-X", method, "-w", "\n%{http_code}"]
    if body is not None:
        args += ["--data-binary", body]
    if upload is not None:
        args += ["--data-binary", "@" + str(upload), "-H", "Content-Type: application/octet-stream"]
    result = subprocess.run(args + [f"http://127.0.0.1:{device.port}/api/{path}"], capture_output=True, timeout=70)
    text, _, code = result.stdout.decode().rpartition("\n")
    return int(code), text


def start(firmware, data_dir):
    d = Device(firmware, data_dir, wait_timeout=60)
    assert d.wait_for("Startup complete"), d.console()[-3000:]
    # The web server says where it listens once its thread is up, which may be after start-up.
    assert d.wait_for("Web server on 127.0.0.1:"), d.console()[-3000:]
    d.port = int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", d.console()).group(1))
    # The battery's charge is known once the power service has read the charger.
    wait_for(lambda: json.loads(curl(d, "update/status")[1])["install"]["is_allowed"], 30)
    return d


@pytest.fixture(scope="module")
def device(firmware, tmp_path_factory):
    """One device for the tests of the update area that install nothing."""
    folder = tmp_path_factory.mktemp("area") / "device"
    folder.mkdir()
    d = start(firmware, folder)
    yield d
    d.stop()


def test_the_update_area_answers_and_keeps_the_window(device):
    assert curl(device, "update")[0] == 405
    assert curl(device, "update/unknown", "POST") == (400, '{"error":"Bad Request"}\n')
    assert curl(device, "update/check/more", "POST")[0] == 400
    code, text = curl(device, "update/status")
    assert code == 200 and text.endswith("\n"), text
    status = json.loads(text)
    assert status["install"]["is_allowed"] is True
    assert status["install"]["event"] == "none" and status["install"]["action"] == "none"
    assert set(status["install"]["download"]) == {"speed_bytes_per_sec", "received_bytes", "total_bytes"}
    # A client that polls the status does not fill the console at its own rate (the line is debug).
    for _ in range(5):
        assert curl(device, "update/status")[0] == 200
    assert "Received update status request" not in device.console(), device.console()[-2000:]
    assert status["check"] == {"available_version": "", "event": "none", "status": "none", "detail": ""}
    assert curl(device, "update/changelog") == (400, '{"error":"Version parameter missing"}\n')
    assert curl(device, "update/changelog?version=1.0") == (400, '{"error":"Update not available"}\n')
    assert curl(device, "update/install?version=1.0", "POST") == (400, '{"error":"Update not available"}\n')
    assert curl(device, "update/abort_download", "POST") == (200, '{"result":"OK"}\n')

    assert json.loads(curl(device, "update/autoupdate")[1]) == {
        "is_enabled": True, "interval_start": "02:00", "interval_end": "05:00"}
    for bad in ['{"interval_start":"24:00"}', '{"interval_end":"3:60"}', '{"is_enabled":"yes"}', "[1]", "x"]:
        assert curl(device, "update/autoupdate", "POST", bad) == (400, '{"error":"Bad Request"}\n'), bad
    assert json.loads(curl(device, "update/autoupdate")[1])["interval_start"] == "02:00", "a refusal saves nothing"
    assert curl(device, "update/autoupdate", "POST", '{"is_enabled":false,"interval_start":"23:0","interval_end":"1:30"}') == (
        200, '{"result":"OK"}\n')
    assert json.loads(curl(device, "update/autoupdate")[1]) == {
        "is_enabled": False, "interval_start": "23:00", "interval_end": "01:30"}


def test_a_stalled_upload_is_answered_once_and_lets_the_session_go(device, tmp_path):
    wrong = make_bundle(tmp_path, "wrong.tgz", target=HW_TARGET + 1)
    # One byte every second, as a peer that holds on without sending: far too little.
    peer = socket.create_connection(("127.0.0.1", device.port), timeout=20)
    peer.sendall(f"POST /api/update HTTP/1.1\r\nHost: 127.0.0.1:{device.port}\r\nContent-Length: 100000\r\n\r\n".encode() +
                 b"x" * 100)
    began = time.monotonic()
    answer = b""
    peer.settimeout(1)
    while time.monotonic() - began < 15:
        try:
            chunk = peer.recv(4096)
        except socket.timeout:
            peer.sendall(b"x")
            continue
        if not chunk:
            break
        answer += chunk
    peer.close()
    head, _, body = answer.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 408"), answer
    assert body == b'{"error":"Upload stalled"}\n' and answer.count(b"HTTP/1.1") == 1, answer
    assert time.monotonic() - began < API_UPDATE_UPLOAD_WINDOW_S + 2, "answered within its window"
    # Its temporary file is gone and the session is free: the next upload is judged on its own.
    code, text = curl(device, "storage/list?path=/ext/update")
    assert code != 200 or ".part~" not in text, text
    assert curl(device, "update", "POST", upload=wrong) == (
        400, '{"error":"Update installation preparation failed: Failed to validate manifest"}\n')


def test_an_uploaded_bundle_is_installed_and_a_refused_one_changes_nothing(firmware, data_dir, tmp_path):
    wrong = make_bundle(tmp_path, "wrong.tgz", target=HW_TARGET + 1)
    # Larger than the web server buffers for a body: the upload is taken over as it comes. Random
    # bytes, so that gzip leaves it as large.
    good = make_bundle(tmp_path, "good.tgz", payload=random.Random(5).randbytes(5 << 20))
    assert good.stat().st_size > 5 << 20
    device = start(firmware, data_dir)
    try:
        code, text = curl(device, "update", "POST", upload=wrong)
        assert (code, text) == (400, '{"error":"Update installation preparation failed: Failed to validate manifest"}\n'), text
        assert device.wait_for("Target mismatch: manifest for '41', device is '40'", timeout=10), device.console()[-3000:]
        assert curl(device, "storage/read?path=/ext/.sys_update.txt")[0] != 200, "nothing points at a refused bundle"

        code, text = curl(device, "update", "POST", upload=good)
        assert (code, text) == (200, '{"result":"OK","message":"Update accepted. System will reboot."}\n')
        assert device.wait_for("[HttpApiUpdate] \x1b[0mDevice will reboot..."), device.console()[-3000:]
        # The same process starts again through the update boot path and its stage, and comes
        # back up running the bundle's firmware.
        wait_restart = lambda: device.console().count("Startup complete") >= 2
        wait_for(wait_restart, 60)
        assert wait_restart(), device.console()[-3000:]
        assert "Update stage: done, restarting" in device.console()
        assert reported_version(device.console().split("Update stage: done")[1]) == NEW_VERSION, device.console()[-3000:]
    finally:
        device.stop()


def test_a_coprocessor_that_never_reports_its_information_still_takes_a_bundle(firmware, data_dir, tmp_path):
    # Flags the device cannot confirm while its co-processor tells nothing: the bundle that would
    # repair the co-processor is taken all the same, with a warning.
    bundle = make_bundle(tmp_path, "repair.tgz", security_flags=2)
    device = start(firmware, data_dir)
    try:
        device.ctl("coproc", "fault", "mute", "SlInfo", "on")
    finally:
        device.stop()
    device = start(firmware, data_dir)
    try:
        # The simulator keeps the mute in its state folder: the information never comes.
        assert "SlInfo" in device.ctl("coproc", "status"), device.console()[-3000:]
        assert not any("[SlInfo]" in line and "Data ready" in line for line in device.console().splitlines()), \
            device.console()[-3000:]
        code, text = curl(device, "update", "POST", upload=bundle)
        assert (code, text) == (200, '{"result":"OK","message":"Update accepted. System will reboot."}\n'), text
        assert "SL info not ready, skipping security check" in device.console(), device.console()[-3000:]
        after = lambda: device.console().split("Update stage: done")[-1]
        assert wait_for(lambda: "Update stage: done" in device.console() and "Startup complete" in after(), 60), \
            device.console()[-3000:]
        assert reported_version(after()) == NEW_VERSION, device.console()[-3000:]
    finally:
        device.stop()


def test_an_upload_cut_off_by_the_power_leaves_nothing_after_the_next_boot(firmware, data_dir, tmp_path):
    from test_update_boot import listing
    device = start(firmware, data_dir)
    try:
        peer = socket.create_connection(("127.0.0.1", device.port), timeout=20)
        peer.sendall(f"POST /api/update HTTP/1.1\r\nHost: 127.0.0.1:{device.port}\r\nContent-Length: 4000000\r\n\r\n".encode() +
                     b"x" * 300000)
        temporary = lambda: ".part~" in curl(device, "storage/list?path=/ext/update")[1]
        assert wait_for(temporary, 20), curl(device, "storage/list?path=/ext/update")
        device.process.send_signal(signal.SIGKILL)
        device.process.wait(timeout=10)
        peer.close()
    finally:
        device.stop()
    # Whether the temporary's directory entry reached the card before the cut depends on when the
    # file system last wrote it out: what a cut after that leaves is put there by hand as well (the
    # eMMC tool mounts through the storage service too, so it looks only before it puts).
    left = tmp_path / "left.part~"
    left.write_bytes(b"x" * 300000)
    tool = pathlib.Path(firmware).parent / "tavrik-emmc"
    subprocess.run([str(tool), str(data_dir), "put", str(left), "/ext/update/bundle.tar.7.part~"], check=True,
                   capture_output=True)
    status, console = boot(firmware, data_dir, "--for", "4", "--virtual", timeout=120)
    assert status == 0, console[-3000:]
    assert re.search(r"Removed [1-9]\d* leftovers of failed writes on /ext", console), console[-3000:]
    assert not any(name.endswith(".part~") for name in listing(firmware, data_dir, "/ext/update")), \
        listing(firmware, data_dir, "/ext/update")


def reported_version(console):
    for line in console.splitlines():
        if "Firmware version:" in line:
            return line.split("Firmware version:")[1].strip()
    return None


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(folder):
    handler = lambda *args: QuietHandler(*args, directory=str(folder))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def test_the_update_command_installs_a_bundle_from_a_local_server(firmware, data_dir, tmp_path):
    from test_cli import PROMPT, tcp_session
    www = tmp_path / "www"
    www.mkdir()
    bundle = make_bundle(www, "web.tgz")
    sha = hashlib.sha256(bundle.read_bytes()).hexdigest()
    server = serve(www)
    url = f"http://127.0.0.1:{server.server_address[1]}/web.tgz"
    device = start(firmware, data_dir)
    try:
        port = int(re.search(r"Command line on 127\.0\.0\.1:(\d+)", device.console()).group(1))
        connection, session = tcp_session(port)
        session.until(PROMPT)
        assert session.run(b"update") == b"Usage:\r\nupdate <917|917_ta|install|install_tar|install_web> path\r\n"
        assert session.run(f"update install_web {url}".encode()).startswith(b"A bundle from the network needs its SHA-256")
        out = session.run(f"update install_web {url} {'0' * 64}".encode())
        assert out == (f"Installing update bundle from: {url}\r\n".encode() +
                       b"Download failed: SHA256 checksum verification failed\r\n"), out
        session.write(f"update install_web {url} {sha.upper()}\r".encode())
        session.until(b"Update preparation successful, rebooting...\r\n", timeout=60)
        connection.close()
        wait_for(lambda: "Update stage: done" in device.console() and
                 device.console().split("Update stage: done")[1].count("Startup complete") >= 1, 60)
        assert reported_version(device.console().split("Update stage: done")[1]) == NEW_VERSION, device.console()[-3000:]
    finally:
        device.stop()


@pytest.mark.parametrize("action", ["unpack", "prepare", "apply"])
def test_a_power_cut_during_the_update_leaves_the_old_or_the_new_version(firmware, data_dir, tmp_path, action):
    # A bundle of a few MiB, so that its unpacking takes a while.
    bundle = make_bundle(tmp_path, "big.tgz", payload=bytes(range(256)) * 16384)
    device = start(firmware, data_dir)
    old = reported_version(device.console())
    try:
        uploader = threading.Thread(target=curl, args=(device, "update", "POST"), kwargs={"upload": bundle}, daemon=True)
        uploader.start()
        seen = False
        deadline = time.monotonic() + 60
        # A step quicker than a status request may pass unseen: the cut then lands in the stage.
        while not seen and time.monotonic() < deadline and "Update stage: started" not in device.console():
            code, text = curl(device, "update/status")
            seen = code == 200 and json.loads(text)["install"]["action"] == action
        device.process.send_signal(signal.SIGKILL)
        device.process.wait(timeout=10)
        killed = device.console()
    finally:
        device.stop()
    # Power back: the device boots (through the update when it was prepared) and runs a version.
    status, console = boot(firmware, data_dir, "--for", "8", "--virtual", timeout=120)
    assert status == 0, console[-3000:]
    version = reported_version(console.split("Update stage: done")[-1])
    # Said at the first boot after the stage, which may have come before the kill.
    said = [line.split("\x1b[0m", 1)[-1] for line in (killed + console).splitlines() if "The last update" in line]
    # The step the status showed may already have ended when the kill lands: only the outcome
    # is certain, and it is one of the two, said as it is.
    assert version in (old, NEW_VERSION), console[-3000:]
    if version == NEW_VERSION:
        # A stage cut off before it could say Update again is started again by the boot after.
        assert said[:-1] in ([], ["The last update was interrupted: its stage starts again"]), console[-3000:]
        assert said and said[-1].startswith("The last update was installed"), console[-3000:]
    else:
        assert said in ([], ["The last update was interrupted: its stage never started"]), console[-3000:]


def test_the_automatic_update_installs_a_newer_version_and_never_an_older_one(firmware, data_dir, tmp_path):
    from test_update_boot import put
    www = tmp_path / "www"
    www.mkdir()
    bundles = {name: make_bundle(www, name, version=version) for name, version in [("newer.tgz", "9.9.0"), ("older.tgz", "9.8.0")]}
    fetched = []

    def directory(version, name):
        sha = hashlib.sha256(bundles[name].read_bytes()).hexdigest()
        return {"channels": [{"id": "release", "versions": [{"version": version, "changelog": "", "files": [
            {"target": f"f{HW_TARGET}", "type": "update_tgz", "url": f"{base}/{name}", "sha256": sha}]}]}]}

    class Server(QuietHandler):
        """Offers the newer version until it has been fetched, and the older one after."""

        def do_GET(self):
            fetched.append(self.path)
            if self.path != "/directory.json":
                return super().do_GET()
            offer = ("9.8.0", "older.tgz") if "/newer.tgz" in fetched else ("9.9.0", "newer.tgz")
            body = json.dumps(directory(*offer)).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), lambda *a: Server(*a, directory=str(www)))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    status, console = boot(firmware, data_dir, "--for", "4", "--virtual", timeout=120)
    assert status == 0, console
    # A device an update brought to 9.8.7 earlier; the window is the whole day.
    (data_dir / "firmware.img").write_bytes(firmware_image(NEW_VERSION, b"installed before"))
    settings = {"version": 1, "values": {"check_url": base + "/directory.json", "check_channel_id": "release",
                "check_startup_interval": 60000, "check_interval": 18000000, "autoupdate_enabled": True,
                "autoupdate_interval_start": 0, "autoupdate_interval_end": 1439}}
    put(firmware, data_dir, "/apps_data/updater/settings.json", json.dumps(settings).encode(), tmp_path)
    # On virtual time: the first check after a minute, the automatic update every five.
    status, console = boot(firmware, data_dir, "--for", "310", "--virtual", timeout=600)
    server.shutdown()
    assert status == 0, console[-3000:]
    before, _, after = console.partition("Update stage: done")
    assert reported_version(before) == NEW_VERSION and "Autoupdate: installation started" in before, before[-3000:]
    assert reported_version(after) == "9.9.0", after[-3000:]
    assert "The last update was installed" in after
    assert "Autoupdate: skipped, 9.8.0 is not newer than the running 9.9.0" in after, after[-3000:]
    assert fetched.count("/older.tgz") == 0


def rps_image(size, chip=0x17, rom=0x11, major=2, minor=11, security=3, patch=0, customer=4, build=9):
    """A co-processor image whose header carries the version "%x%x.%u.%u.%u.%u.%u.%u"."""
    body = bytearray((i * 31 + i // 251) & 0xFF for i in range(size))
    body[12:16] = bytes([build, security, minor, major])
    body[44:48] = bytes([patch, customer, rom, chip])
    return bytes(body)


def test_the_update_command_flashes_the_coprocessor_through_its_boot_loader(firmware, data_dir, tmp_path):
    from test_cli import PROMPT, tcp_session
    from test_update_boot import put
    status, console = boot(firmware, data_dir, "--for", "4", "--virtual", timeout=120)
    assert status == 0, console
    put(firmware, data_dir, "/radio.rps", rps_image(40000), tmp_path)
    put(firmware, data_dir, "/app.rps", rps_image(30000, major=3, build=1), tmp_path)
    device = start(firmware, data_dir)
    try:
        port = int(re.search(r"Command line on 127\.0\.0\.1:(\d+)", device.console()).group(1))
        connection, session = tcp_session(port)
        session.until(PROMPT)
        assert session.run(b"update 917") == b"Usage:\r\nupdate <917|917_ta|install|install_tar|install_web> path\r\n"
        assert session.run(b"update 917_probe").startswith(b"Usage:"), "the probe is for debug mode"

        lights = "preset StaticColor colour #0a141e alpha 255"
        session.run(b"status_lights 10 20 30")
        assert wait_for(lambda: lights in device.ctl("coproc", "lights"), 10), device.ctl("coproc", "lights")
        session.write(b"update 917_ta /ext/radio.rps\r")
        out = session.until(PROMPT, timeout=120)
        assert out.startswith(b"update 917_ta /ext/radio.rps\r\nUpdate in progress\r\n"), out
        # The percentage is rewritten in place as the image goes.
        assert re.search(rb"(Uploading: \d+%\r){5,}\nUpload complete\. Awaiting installation\.\.\.\r\nUpdate succeeded\r\n", out), out
        # The co-processor started again with its lights off: every channel is taken up as after a
        # restart, and the lights get back what they showed.
        ready = lambda: device.console().count("link: firmware ready: StatusLights") >= 2
        assert wait_for(ready, 20), device.console()[-3000:]
        assert wait_for(lambda: lights in device.ctl("coproc", "lights"), 20), device.ctl("coproc", "lights")

        # A failed installation: the next attempt goes at the next lower rate, and succeeds.
        assert device.ctl("bootloader", "fail").startswith("the next 1 installations fail")
        session.write(b"update 917 /ext/app.rps\r")
        out = session.until(PROMPT, timeout=180)
        assert b"Upload complete. Awaiting installation...\r\nUpdate failed, retrying (1/3)\r\nUpdate in progress\r\n" in out, out
        assert out.endswith(b"Update succeeded\r\n\r\n>: "), device.console()[-8000:]
        assert device.wait_for("Install failed", timeout=10) and device.wait_for("Reference baud set 460800", timeout=10), \
            device.console()[-3000:]

        assert session.run(b"sysctl debug 1") == b"Debug enabled.\r\n"
        probe = session.run(b"update 917_probe")
        assert re.fullmatch(rb"Probing\.\.\.\r\nSuccess\r\n[^\r\n]*BootLoader Version[^\r\n]*\r\n", probe), probe
        connection.close()
    finally:
        device.stop()
    # The co-processor reports the versions it was flashed with (from its next start on: the
    # firmware reads them once per boot).
    properties = (data_dir / "coproc" / "properties.txt").read_text()
    assert "sl_nwp_firmware=1711.2.11.3.0.4.9" in properties and "sl_m4_firmware=1711.3.11.3.0.4.1" in properties, properties


def test_a_checked_update_flashes_the_coprocessor_and_installs_the_resources(firmware, data_dir, tmp_path):
    """check -> download -> prepare -> restart -> boot path -> stage, from a local update server."""
    from test_update_boot import RESOURCES, coproc_versions, resources_archive
    www = tmp_path / "www"
    www.mkdir()
    extra = {"radio.rps": rps_image(40000, major=5), "app.rps": rps_image(30000, major=6, build=1),
             "resources.tgz": resources_archive(tmp_path, RESOURCES)}
    bundle = make_bundle(www, "full.tgz", extra=extra, updater_sil_radio_fw="radio.rps", updater_sil_fw="app.rps",
                         updater_resources="resources.tgz")
    server = serve(www)
    base = f"http://127.0.0.1:{server.server_address[1]}"
    directory = {"channels": [{"id": "release", "versions": [{"version": NEW_VERSION, "changelog": "co-processor too",
                 "files": [{"target": f"f{HW_TARGET}", "type": "update_tgz", "url": base + "/full.tgz",
                            "sha256": hashlib.sha256(bundle.read_bytes()).hexdigest()}]}]}]}
    (www / "directory.json").write_text(json.dumps(directory))
    status, console = boot(firmware, data_dir, "--for", "4", "--virtual", timeout=120)
    assert status == 0, console
    # The device runs a later version than the one offered: a person may still install it.
    (data_dir / "firmware.img").write_bytes(firmware_image("9.9.9", b"later"))
    from test_update_boot import put
    settings = {"version": 1, "values": {"check_url": base + "/directory.json", "check_channel_id": "release",
                "check_startup_interval": 600000, "check_interval": 18000000, "autoupdate_enabled": False,
                "autoupdate_interval_start": 120, "autoupdate_interval_end": 300}}
    put(firmware, data_dir, "/apps_data/updater/settings.json", json.dumps(settings).encode(), tmp_path)
    device = start(firmware, data_dir)
    try:
        assert curl(device, "update/check", "POST")[0] == 200
        available = lambda: json.loads(curl(device, "update/status")[1])["check"]["available_version"] == NEW_VERSION
        assert wait_for(available, 30), device.console()[-3000:]
        assert curl(device, f"update/install?version={NEW_VERSION}", "POST")[0] == 200
        after = lambda: device.console().split("Update stage: done")[-1]
        assert wait_for(lambda: "Update stage: done" in device.console() and "Startup complete" in after(), 120), \
            device.console()[-5000:]
        stage = device.console().split("Update stage: started")[1]
        assert "Update stage: co-processor radio stack installed" in stage, stage[-5000:]
        assert "Update stage: co-processor application installed" in stage and "Baud rate auto set failed" not in stage
        assert reported_version(after()) == NEW_VERSION
        assert wait_for(lambda: "The last update was installed" in device.console(), 30)
        # The restarted firmware listens anew.
        assert wait_for(lambda: "Web server on 127.0.0.1:" in after(), 30), after()[-3000:]
        device.port = int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", after()).group(1))
        code, text = curl(device, "storage/read?path=/ext/apps_assets/update_test/hello.txt")
        assert code == 200 and "new resource" in text, text
        # The version it now runs is the one offered: nothing to install.
        assert curl(device, "update/check", "POST")[0] == 200
        checked = lambda: json.loads(curl(device, "update/status")[1])["check"]
        assert wait_for(lambda: checked()["event"] == "stop", 30), device.console()[-3000:]
        assert checked() == {"available_version": "", "event": "stop", "status": "not_available", "detail": ""}, \
            device.console()[-3000:]
    finally:
        device.stop()
    assert coproc_versions(data_dir) == ("1711.5.11.3.0.4.9", "1711.6.11.3.0.4.1")
