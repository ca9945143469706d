"""The factory reset as a person at the device runs it: debug mode on from the command line on the
local host, the factory_reset command, and the device comes back through the update boot path
running the recovery copy's firmware with the external volume wiped. The recovery copy is put on
the backup volume the way a factory would, with the backup unlocked from the command line. A
recovery copy that would not install wipes nothing, and a power cut at any step of the reset
ends in the old device or a reset one."""
import json
import re
import subprocess
import zlib

import pytest

from conftest import Device, boot, wait_for
from test_cli import PROMPT, tcp_session
from test_update_boot import firmware_image, put, reported_version, stage_image

FACTORY_VERSION = "0.9.0-factory"


def emmc(firmware, data_dir, *args):
    tool = str(firmware).rsplit("/", 1)[0] + "/tavrik-emmc"
    return subprocess.run([tool, str(data_dir), *args], capture_output=True)


def cli(device):
    port = int(re.search(r"Command line on 127\.0\.0\.1:(\d+)", device.console()).group(1))
    connection, session = tcp_session(port)
    session.until(PROMPT)
    return connection, session


def ask_for_reset(device):
    """A command-line session on the booted device that has typed factory_reset and been asked."""
    assert device.wait_for("Startup complete") and device.wait_for("Command line on 127.0.0.1:"), device.console()
    connection, session = cli(device)
    session.write(b"factory_reset\r")
    session.until(b"Warning! This will wipe all the data from the device! Are you sure? y/n\r\n")
    return connection, session


def recovery_files(stage_crc=None):
    stage = stage_image([(1, b"factory reset"), (2, b"")])
    manifest = {"version": 1, "target": 40, "updater_stage": "stage.bin",
                "updater_stage_crc32": zlib.crc32(stage) if stage_crc is None else stage_crc,
                "updater_dfu": "firmware.img", "update_name": "recovery"}
    return {"update.json": json.dumps(manifest).encode(), "stage.bin": stage,
            "firmware.img": firmware_image(FACTORY_VERSION)}


def provisioned(firmware, tmp_path, name, files):
    """A device after its first boot with a note of the owner's on /ext and the recovery copy on
    /bkp, put there from the command line with the backup volume unlocked; debug mode stays on.
    Its data folder and the version it runs."""
    d = tmp_path / name
    d.mkdir()
    status, console = boot(firmware, d, "--for", "4", "--virtual", timeout=120)
    assert status == 0, console
    for file, data in files.items():
        put(firmware, d, "/factory/" + file, data, tmp_path)
    put(firmware, d, "/notes.txt", b"the owner's notes", tmp_path)
    device = Device(firmware, d, wait_timeout=60)
    try:
        assert device.wait_for("Startup complete") and device.wait_for("Command line on 127.0.0.1:"), device.console()
        old = reported_version(device.console())
        connection, session = cli(device)
        assert session.run(b"sysctl debug 1") == b"Debug enabled.\r\n"
        assert session.run(b"sysctl storage_bkp_unlock 1") == b"Backup storage unlocked.\r\n"
        session.run(b"storage mkdir /bkp/recovery")
        for file in files:
            session.run(f"storage copy /ext/factory/{file} /bkp/recovery/{file}".encode())
        assert session.run(b"sysctl storage_bkp_unlock 0") == b"Backup storage locked.\r\n"
        connection.close()
    finally:
        device.stop()
    listing = emmc(firmware, d, "ls", "/bkp/recovery").stdout.decode()
    assert all(f"[F] {file} {len(data)}b" in listing for file, data in files.items()), listing
    return d, old


def notes_left(firmware, d):
    return emmc(firmware, d, "get", "/ext/notes.txt", "-").stdout == b"the owner's notes"


def test_a_factory_reset_wipes_the_owner_data_and_boots_the_recovery_firmware(firmware, tmp_path):
    d, old = provisioned(firmware, tmp_path, "device", recovery_files())
    device = Device(firmware, d, wait_timeout=60)
    try:
        connection, session = ask_for_reset(device)
        session.write(b"xn")
        assert session.until(PROMPT) == b"\r\nCancelled\r\n" + PROMPT
        # The session the cancelled reset opened is closed again: the next one gets its own.
        session.write(b"factory_reset\r")
        session.until(b"Are you sure? y/n\r\n")
        session.write(b"y")
        out = session.until(b"device will reboot...\r\n", timeout=60)
        # The running firmware may hold a file open on the volume (an animation on show): then
        # the stage formats it.
        formatted = (b"EMMC was successfully formatted\r\n",
                     b"EMMC formatting error: file is already open\r\nThe EMMC will be formatted by the update stage\r\n")
        assert out in (b"Performing factory reset...\r\nFormatting EMMC...\r\n" + f + b"Resetting firmware to factory default...\r\n"
                       b"Preparation for the installation is complete, device will reboot...\r\n" for f in formatted), out
        connection.close()
        after = lambda: device.console().split("Update stage: done")[-1]
        wait_for(lambda: "Update stage: done" in device.console() and "Startup complete" in after(), 60)
        assert "Update stage: factory reset" in device.console(), device.console()[-3000:]
        assert reported_version(after()) == FACTORY_VERSION != old, device.console()[-3000:]
    finally:
        device.stop()
    assert not notes_left(firmware, d)


def test_a_recovery_copy_that_would_not_install_wipes_nothing(firmware, tmp_path):
    d, _ = provisioned(firmware, tmp_path, "device", recovery_files(stage_crc=1))
    device = Device(firmware, d, wait_timeout=60)
    try:
        connection, session = ask_for_reset(device)
        session.write(b"Y")
        assert session.until(PROMPT) == (b"Performing factory reset...\r\n"
                                         b"Factory reset prepare install failed: Failed to validate manifest\r\n"
                                         b"Nothing was erased\r\n" + PROMPT)
        connection.close()
        assert device.wait_for("Stage /bkp/recovery/stage.bin CRC mismatch", timeout=10), device.console()[-3000:]
    finally:
        device.stop()
    assert notes_left(firmware, d)


def sl_info_ready(console):
    return any("[SlInfo]" in line and "Data ready" in line for line in console.splitlines())


def test_a_factory_reset_goes_through_while_the_coprocessor_never_reports_its_information(firmware, tmp_path):
    files = recovery_files()
    manifest = json.loads(files["update.json"])
    manifest["security_flags"] = 2
    files["update.json"] = json.dumps(manifest).encode()
    d, old = provisioned(firmware, tmp_path, "device", files)
    # The co-processor's information channel says nothing from the start (as its simulator keeps a
    # muted channel in its state folder).
    (d / "coproc" / "muted_channels.txt").write_text("SlInfo\n")
    device = Device(firmware, d, wait_timeout=60)
    try:
        connection, session = ask_for_reset(device)
        assert not sl_info_ready(device.console()), device.console()[-3000:]
        session.write(b"y")
        out = session.until(b"device will reboot...\r\n", timeout=60)
        assert b"Resetting firmware to factory default...\r\n" in out, out
        connection.close()
        assert "SL info not ready, skipping security check" in device.console(), device.console()[-3000:]
        after = lambda: device.console().split("Update stage: done")[-1]
        wait_for(lambda: "Update stage: done" in device.console() and "Startup complete" in after(), 60)
        assert reported_version(after()) == FACTORY_VERSION != old, device.console()[-3000:]
    finally:
        device.stop()
    assert not notes_left(firmware, d)


@pytest.fixture(scope="module")
def provisioned_device(firmware, tmp_path_factory):
    return provisioned(firmware, tmp_path_factory.mktemp("provisioned"), "device", recovery_files())


STEPS = ["factory-checked", "factory-marked", "factory-formatted", "factory-prepared", "apply-boot-mode-set",
         "stage-external-wiped", "stage-external-formatted"]
# Steps at which the running firmware has not yet begun the reset's restart: the next start begins
# it again, from its mark on the backup volume.
RESUMED = ("factory-marked", "factory-formatted", "factory-prepared", "stage-external-wiped")


@pytest.mark.parametrize("step", STEPS)
def test_a_power_cut_at_any_step_of_the_reset_ends_in_the_old_device_or_a_reset_one(firmware, provisioned_device, tmp_path,
                                                                                    step, monkeypatch):
    source, old = provisioned_device
    d = tmp_path / "device"
    subprocess.run(["cp", "-a", "--sparse=always", str(source), str(d)], check=True)
    monkeypatch.setenv("TAVRIK_POWER_CUT", step)
    device = Device(firmware, d, wait_timeout=60)
    try:
        connection, session = ask_for_reset(device)
        session.write(b"y")
        wait_for(lambda: device.process.poll() is not None or "Update stage: done" in device.console(), 60)
        if step.startswith("stage-external") and "Update stage: formatting the external volume" not in device.console():
            pytest.skip("the running firmware formatted the volume itself, the stage had nothing to format")
        assert device.process.poll() == 137 and "tavrik: power cut" in device.console(), device.console()[-3000:]
        connection.close()
    finally:
        device.stop()
    monkeypatch.delenv("TAVRIK_POWER_CUT")
    # Power back: the device boots, through the recovery when the reset had begun to wipe.
    status, console = boot(firmware, d, "--for", "8", "--virtual", timeout=120)
    assert status == 0 and "Startup complete" in console, console[-3000:]
    version = reported_version(console.split("Update stage: done")[-1])
    assert ("The last factory reset was interrupted: it starts again" in console) == (step in RESUMED), console[-3000:]
    if step == "factory-checked":
        # Before the reset has marked itself nothing is touched: the old device, all of it.
        assert version == old and notes_left(firmware, d), console[-3000:]
    else:
        # From its mark on: a reset device, never the old firmware without the owner's data.
        assert version == FACTORY_VERSION and not notes_left(firmware, d), console[-3000:]
        assert ".factory_reset" not in emmc(firmware, d, "ls", "/bkp").stdout.decode(), "the mark goes with the reset"
