"""The update boot path and the update stage on the running firmware: a staged update (files put
on the eMMC image with mtools, the boot mode set in the backup domain as the updater leaves
them) is followed at the next boot, its stage image checked and run in place of the jump into
SRAM, the firmware image installed and reported by the boot after. A power cut at every step of
the way leaves a device that boots the old version or the new one."""
import json
import pathlib
import struct
import subprocess
import zlib

import pytest

from conftest import boot

NEW_VERSION = "9.8.7"
STEPS = [
    "boot-start",
    "boot-mode-cleared",
    "boot-mounted",
    "boot-manifest",
    "boot-stage-loaded",
    "boot-jump",
    "stage-firmware-partial",
    "stage-firmware-written",
    "stage-firmware-installed",
    "stage-end",
]


def stage_image(steps):
    body = b"".join(struct.pack("<BBH", kind, 0, len(arg)) + arg for kind, arg in steps)
    return b"TVSTAGE1" + struct.pack("<HHI", 1, len(steps), len(body)) + body


def firmware_image(version, payload=b"\x00\x01firmware" * 300):
    text = version.encode()
    return b"TVFWIMG1" + struct.pack("<HHII", len(text), 0, len(payload), zlib.crc32(text + payload)) + text + payload


def put(firmware, data_dir, path, data, tmp_path):
    """A file onto the external volume of the stopped device, with the image tool."""
    local = tmp_path / "put.bin"
    local.write_bytes(data)
    tool = pathlib.Path(firmware).parent / "tavrik-emmc"
    subprocess.run([str(tool), str(data_dir), "put", str(local), "/ext" + path], check=True, capture_output=True)


def set_boot_mode(data_dir, mode):
    backup = bytearray((data_dir / "backup.bin").read_bytes())
    assert backup[:4] == b"TVBD"
    backup[8 + 12] = mode
    (data_dir / "backup.bin").write_bytes(bytes(backup))


def boot_mode(data_dir):
    return (data_dir / "backup.bin").read_bytes()[8 + 12]


@pytest.fixture(scope="module")
def fresh_device(firmware, tmp_path_factory):
    """A device after its first boot: eMMC formatted, backup domain made."""
    d = tmp_path_factory.mktemp("fresh") / "device"
    d.mkdir()
    status, console = boot(firmware, d, "--for", "4", "--virtual", timeout=120)
    assert status == 0, console
    return d


def staged(firmware, fresh_device, tmp_path, stage=None, crc=None, pointer=None, folder="/update/staging", manifest_size=None):
    d = tmp_path / "device"
    # The eMMC image is sparse: a plain copy would write its whole size out.
    subprocess.run(["cp", "-a", "--sparse=always", str(fresh_device), str(d)], check=True)
    stage = stage if stage is not None else stage_image([(1, b"installing"), (2, b"")])
    manifest = {
        "version": 1,
        "target": 0,
        "updater_stage": "stage.bin",
        "updater_stage_crc32": zlib.crc32(stage) if crc is None else crc,
        "updater_dfu": "firmware.img",
        "update_name": "test update",
    }
    text = json.dumps(manifest).encode()
    if manifest_size:
        text = text[:-1] + b" " * (manifest_size - len(text)) + b"}"
    put(firmware, d, folder + "/update.json", text, tmp_path)
    put(firmware, d, folder + "/stage.bin", stage, tmp_path)
    put(firmware, d, folder + "/firmware.img", firmware_image(NEW_VERSION), tmp_path)
    put(firmware, d, "/.update_session.json", b'{"do_update_u5_firmware": true}', tmp_path)
    put(firmware, d, "/.sys_update.txt", pointer if pointer is not None else ("/ext" + folder + "/update.json").encode(), tmp_path)
    set_boot_mode(d, 1)
    return d


def reported_version(console):
    for line in console.splitlines():
        if "Firmware version:" in line:
            return line.split("Firmware version:")[1].strip()
    return None


def test_a_staged_update_boots_into_the_stage_and_the_new_version_is_reported(firmware, fresh_device, tmp_path):
    old = reported_version(boot(firmware, fresh_device, "--for", "1", "--virtual")[1])
    d = staged(firmware, fresh_device, tmp_path)
    status, console = boot(firmware, d, "--for", "4", "--virtual", timeout=120)
    assert status == 0, console
    assert console.index("Update stage: started") < console.index("Update stage: installing"), console
    assert f"Update stage: firmware {NEW_VERSION} installed" in console, console
    assert "Update stage: done, restarting" in console
    assert reported_version(console) == NEW_VERSION != old, console
    assert "[Tavrik] \x1b[0mBoot mode 0" in console, console
    assert boot_mode(d) == 0


@pytest.mark.parametrize(
    "change",
    ["crc one bit off", "no pointer file", "pointer of 256 bytes", "stage not a stage", "volume name as a prefix",
     "manifest of 2048 bytes"],
)
def test_a_bad_update_is_not_run_and_the_device_boots_normally(firmware, fresh_device, tmp_path, change):
    good = stage_image([(1, b"installing"), (2, b"")])
    kwargs = {}
    if change == "crc one bit off":
        kwargs["crc"] = zlib.crc32(good) ^ 1
    elif change == "pointer of 256 bytes":
        kwargs["pointer"] = b"/ext/update/staging/update.json" + b"/" * (256 - 31)
    elif change == "stage not a stage":
        kwargs["stage"] = b"TVSTAGE1" + b"\xff" * 20
    elif change == "manifest of 2048 bytes":
        kwargs["manifest_size"] = 2048
    elif change == "volume name as a prefix":
        kwargs["pointer"] = b"/extupdate/staging/update.json"
    d = staged(firmware, fresh_device, tmp_path, **kwargs)
    if change == "no pointer file":
        tool = pathlib.Path(firmware).parent / "tavrik-emmc"
        subprocess.run([str(tool), str(d), "rm", "/ext/.sys_update.txt"], check=True, capture_output=True)
    status, console = boot(firmware, d, "--for", "3", "--virtual", timeout=120)
    assert status == 0, console
    assert f"firmware {NEW_VERSION} installed" not in console, console
    assert reported_version(console) not in (None, NEW_VERSION), console
    assert "Startup complete" in console
    if change == "stage not a stage":
        # The CRC matched, so the stage ran, and refused an image of another format.
        assert "Update stage: failed, restarting" in console, console


def test_a_pointer_of_255_bytes_and_a_manifest_of_2047_are_followed(firmware, fresh_device, tmp_path):
    folder = "/update/" + "d" * 231
    assert len("/ext" + folder + "/update.json") == 255
    d = staged(firmware, fresh_device, tmp_path, folder=folder, manifest_size=2047)
    status, console = boot(firmware, d, "--for", "3", "--virtual", timeout=120)
    assert status == 0, console
    assert reported_version(console) == NEW_VERSION, console


@pytest.mark.parametrize("step", STEPS)
def test_a_power_cut_at_any_step_leaves_the_old_or_the_new_version(firmware, fresh_device, tmp_path, step, monkeypatch):
    old = reported_version(boot(firmware, fresh_device, "--for", "1", "--virtual")[1])
    d = staged(firmware, fresh_device, tmp_path)
    monkeypatch.setenv("TAVRIK_POWER_CUT", step)
    status, console = boot(firmware, d, "--for", "4", "--virtual", timeout=120)
    assert status == 137 and "tavrik: power cut" in console, console
    monkeypatch.delenv("TAVRIK_POWER_CUT")
    # Power back: the device boots, the update attempt again or not, and then runs a version.
    status, console = boot(firmware, d, "--for", "4", "--virtual", timeout=120)
    assert status == 0, console
    assert "Startup complete" in console, console
    version = reported_version(console)
    assert version in (old, NEW_VERSION), console
    if step.startswith("boot-") and step != "boot-start":
        # Cut after the boot mode went back to normal: the next boot is a normal one.
        assert version == old, console
    if step in ("stage-firmware-installed", "stage-end"):
        assert version == NEW_VERSION, console
    assert boot_mode(d) == 0
