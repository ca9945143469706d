"""The update boot path and the update stage on the running firmware: a staged update (files put
on the eMMC image with mtools, the boot mode set in the backup domain as the updater leaves
them) is followed at the next boot, its stage image checked and run in place of the jump into
SRAM, the firmware image installed and reported by the boot after; the co-processor's images
flashed through its boot loader and the resources put in place, or the reason the stage stopped
said by the next boot. A power cut at every step of the way leaves a device that boots the old
version or the new one."""
import json
import pathlib
import struct
import subprocess
import zlib

import pytest

from conftest import boot

NEW_VERSION = "9.8.7"
# Each step of the path, and what a cut there leaves once the device has booted again: the boot
# mode still says Update (the update runs), it has been cleared but the stage has not started
# (the old firmware, and the interruption said), or the stage has started (it is finished by the
# next boot, and the interruption said) or has saved its result.
STEPS = {
    "boot-start": "update",
    "boot-mode-cleared": "before the stage",
    "boot-mounted": "before the stage",
    "boot-manifest": "before the stage",
    "boot-stage-loaded": "before the stage",
    "boot-jump": "before the stage",
    "stage-marked": "in the stage",
    "stage-firmware-partial": "in the stage",
    "stage-firmware-written": "in the stage",
    "stage-firmware-installed": "in the stage",
    "stage-result-saved": "after the stage",
    "stage-end": "after the stage",
}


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


@pytest.fixture(scope="module")
def old_version(firmware, fresh_device):
    return reported_version(boot(firmware, fresh_device, "--for", "1", "--virtual")[1])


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
    # As the updater leaves it when it restarts into the update.
    put(firmware, d, "/.update_session.json", b'{"do_update_u5_firmware": true, "stage_state": "applied"}', tmp_path)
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


def last_update_said(console):
    """The updater's lines about the last installation."""
    return [line.split("\x1b[0m", 1)[-1] for line in console.splitlines() if "The last update" in line]


@pytest.mark.parametrize("step", STEPS)
def test_a_power_cut_at_any_step_leaves_the_old_or_the_new_version_and_says_so(firmware, fresh_device, old_version,
                                                                              tmp_path, step, monkeypatch):
    old = old_version
    d = staged(firmware, fresh_device, tmp_path)
    monkeypatch.setenv("TAVRIK_POWER_CUT", step)
    status, console = boot(firmware, d, "--for", "4", "--virtual", timeout=120)
    assert status == 137 and "tavrik: power cut" in console, console
    monkeypatch.delenv("TAVRIK_POWER_CUT")
    # Power back: the device boots, through the update again or not, and then runs a version.
    status, console = boot(firmware, d, "--for", "4", "--virtual", timeout=120)
    assert status == 0 and "Startup complete" in console, console
    version = reported_version(console.split("Update stage: done")[-1])
    said = last_update_said(console)
    where = STEPS[step]
    if where == "before the stage":
        assert version == old, console
        assert said == ["The last update was interrupted: its stage never started"], console
    elif where == "in the stage":
        # The first start was cut before it had installed anything: the count names the limit.
        assert ("Update stage: resuming an interrupted installation (start 2, after 1 in a row that got no further; it "
                "gives up after 3)") in console, console
        assert version == NEW_VERSION, console
        assert said == ["The last update was installed after it was interrupted (2 starts of its stage)"], console
    else:
        assert version == NEW_VERSION, console
        assert said == ["The last update was installed"], console
    assert boot_mode(d) == 0


def rps_image(size, major=2, build=9):
    """A co-processor image whose header reads "1711.<major>.11.3.0.4.<build>"."""
    body = bytearray((i * 31 + i // 251) & 0xFF for i in range(size))
    if size >= 48:
        body[12:16] = bytes([build, 3, 11, major])
        body[44:48] = bytes([0, 4, 0x11, 0x17])
    return bytes(body)


def resources_archive(tmp_path, files):
    """The resources as GNU tar packs them, laid out as on /ext."""
    src = tmp_path / "resources"
    for name, data in files.items():
        (src / name).parent.mkdir(parents=True, exist_ok=True)
        (src / name).write_bytes(data)
    subprocess.run(["tar", "-C", str(src), "-czf", str(tmp_path / "resources.tgz"), "."], check=True)
    return (tmp_path / "resources.tgz").read_bytes()


RESOURCES = {"apps_assets/update_test/hello.txt": b"new resource\n", "shared/update_test/deep/more.bin": bytes(range(256)) * 40}
# Entries a resources archive may not put in place: the owner's data, the update's and the system's files.
REFUSED = {"apps_data/updater/settings.json": b"{}", "update/staging/update.json": b"{}", ".sys_update.txt": b"/bkp/x"}
FULL_STAGE = stage_image([(1, b"installing"), (2, b""), (3, b""), (4, b"")])


def staged_full(firmware, fresh_device, tmp_path, app=None):
    """A staged bundle with the co-processor's two images and resources besides the firmware."""
    d = staged(firmware, fresh_device, tmp_path, stage=FULL_STAGE)
    manifest = {"version": 1, "target": 0, "updater_stage": "stage.bin", "updater_stage_crc32": zlib.crc32(FULL_STAGE),
                "updater_dfu": "firmware.img", "updater_sil_fw": "app.rps", "updater_sil_radio_fw": "radio.rps",
                "updater_resources": "resources.tgz", "update_name": "full update"}
    put(firmware, d, "/update/staging/update.json", json.dumps(manifest).encode(), tmp_path)
    put(firmware, d, "/update/staging/radio.rps", rps_image(40000, major=5), tmp_path)
    put(firmware, d, "/update/staging/app.rps", app if app is not None else rps_image(30000, major=6, build=1), tmp_path)
    put(firmware, d, "/update/staging/resources.tgz", resources_archive(tmp_path, {**RESOURCES, **REFUSED}), tmp_path)
    put(firmware, d, "/update/bundle.tar", b"the bundle the staging folder was unpacked from", tmp_path)
    session = {"do_update_u5_firmware": True, "do_update_917_firmware": True, "do_update_917_radio_stack": True,
               "do_update_resources": True, "do_format_external": False, "stage_state": "applied"}
    put(firmware, d, "/.update_session.json", json.dumps(session).encode(), tmp_path)
    return d


def get(firmware, data_dir, path, tmp_path):
    local = tmp_path / "got.bin"
    tool = pathlib.Path(firmware).parent / "tavrik-emmc"
    result = subprocess.run([str(tool), str(data_dir), "get", "/ext" + path, str(local)], capture_output=True)
    return local.read_bytes() if result.returncode == 0 else None


def coproc_versions(data_dir):
    properties = dict(line.split("=", 1) for line in (data_dir / "coproc" / "properties.txt").read_text().splitlines() if "=" in line)
    return properties.get("sl_nwp_firmware"), properties.get("sl_m4_firmware")


def test_the_stage_flashes_the_coprocessor_and_puts_the_resources_in_place(firmware, fresh_device, tmp_path):
    d = staged_full(firmware, fresh_device, tmp_path)
    status, console = boot(firmware, d, "--for", "4", "--virtual", timeout=180)
    assert status == 0, console
    stage = console.split("Update stage: started")[1].split("Update stage: done, restarting")[0]
    for line in ["firmware 9.8.7 installed", "co-processor radio stack installed", "co-processor application installed",
                 "resources installed"]:
        assert "Update stage: " + line in stage, console
    assert stage.index("radio stack installed") < stage.index("application installed"), "the stack first"
    assert coproc_versions(d) == ("1711.5.11.3.0.4.9", "1711.6.11.3.0.4.1"), console
    for name, data in RESOURCES.items():
        assert get(firmware, d, "/" + name, tmp_path) == data, name
    for name, data in REFUSED.items():
        assert get(firmware, d, "/" + name, tmp_path) != data, name
        assert "Update stage: left out of the resources: " + name.split("/")[0] in stage, console
    assert reported_version(console) == NEW_VERSION, console
    # Once it is in, nothing of the installation is left to take the space twice.
    assert left_behind(firmware, d) == [], console
    assert "[Updater] \x1b[0mThe last update was installed" in console, console
    # Said once: the next boot has nothing to report.
    status, console = boot(firmware, d, "--for", "2", "--virtual", timeout=120)
    assert status == 0 and "The last update" not in console, console


def test_a_coprocessor_image_its_boot_loader_refuses_leaves_a_device_that_boots_and_says_why(firmware, fresh_device, tmp_path):
    before = coproc_versions(fresh_device)
    # Too short to carry a version header: the boot loader fails every installation of it.
    d = staged_full(firmware, fresh_device, tmp_path, app=b"\x01" * 40)
    status, console = boot(firmware, d, "--for", "4", "--virtual", timeout=240)
    assert status == 0, console
    assert console.count("Update stage: flashing the co-processor's application") == 3, "each of the three rates"
    assert "Update stage: failed, restarting" in console, console
    assert "Startup complete" in console.split("Update stage: failed")[1], console
    assert ("The last update failed: the co-processor application failed to install "
            "(its boot loader refused the image)") in console, console
    # The radio stack before it was installed; the application is the one it had.
    assert coproc_versions(d) == ("1711.5.11.3.0.4.9", before[1]), console
    # Nothing tries a failed installation again by itself: the next start removes what it staged.
    assert left_behind(firmware, d) == [], console


def listing(firmware, data_dir, path):
    """{name: size, or None for a folder} of a folder on the stopped device ({} when it is not there)."""
    tool = pathlib.Path(firmware).parent / "tavrik-emmc"
    result = subprocess.run([str(tool), str(data_dir), "ls", path], capture_output=True, text=True)
    entries = {}
    for line in result.stdout.splitlines():
        words = line.split()
        if len(words) >= 2 and words[0] in ("[D]", "[F]"):
            entries[words[1]] = int(words[2].rstrip("b")) if words[0] == "[F]" else None
    return entries


def left_behind(firmware, data_dir):
    """What an installation left in /ext/update, and the pointer file if it is still there."""
    pointer = [".sys_update.txt"] if ".sys_update.txt" in listing(firmware, data_dir, "/ext") else []
    return sorted(listing(firmware, data_dir, "/ext/update")) + pointer


@pytest.mark.parametrize("step", ["stage-resources-unpacked", "stage-firmware-installed", "stage-coproc-upload",
                                  "stage-coproc-install", "stage-resources-moving"])
def test_a_power_cut_anywhere_in_a_whole_stage_is_finished_by_the_next_boot(firmware, fresh_device, tmp_path, step,
                                                                              monkeypatch):
    d = staged_full(firmware, fresh_device, tmp_path)
    monkeypatch.setenv("TAVRIK_POWER_CUT", step)
    status, console = boot(firmware, d, "--for", "4", "--virtual", timeout=180)
    assert status == 137 and "tavrik: power cut" in console, console
    monkeypatch.delenv("TAVRIK_POWER_CUT")
    status, console = boot(firmware, d, "--for", "4", "--virtual", timeout=180)
    assert status == 0 and "Startup complete" in console, console
    # The firmware, both co-processor images and every resource together: all new, never a mix.
    assert reported_version(console.split("Update stage: done")[-1]) == NEW_VERSION, console
    assert coproc_versions(d) == ("1711.5.11.3.0.4.9", "1711.6.11.3.0.4.1"), console
    for name, data in RESOURCES.items():
        assert get(firmware, d, "/" + name, tmp_path) == data, name
    assert last_update_said(console) == ["The last update was installed after it was interrupted (2 starts of its stage)"], console
    assert left_behind(firmware, d) == [], console
    assert boot_mode(d) == 0


# Each start of a whole stage cut at one step, so many times in a row; what the device is after
# the boot that follows. The switch-over of the firmware is cut before the session records it:
# the stage that gives up finds the new firmware in place, unrecorded, and the old one kept.
IN_A_ROW = [
    ("stage-firmware-installed", 4, "old"),
    ("stage-coproc-upload", 3, "new"),
    ("stage-coproc-upload", 4, "old"),
]


@pytest.mark.parametrize("step,cuts,outcome", IN_A_ROW)
def test_cuts_in_a_row_at_one_step_of_the_stage_end_all_new_or_all_old(firmware, fresh_device, old_version, tmp_path, step,
                                                                        cuts, outcome, monkeypatch):
    before = coproc_versions(fresh_device)
    d = staged_full(firmware, fresh_device, tmp_path)
    # The first start unpacks the resources before its cut, the others get no further.
    monkeypatch.setenv("TAVRIK_POWER_CUT", step)
    cut_off = ""
    for _ in range(cuts):
        status, console = boot(firmware, d, "--for", "4", "--virtual", timeout=180)
        assert status == 137 and "tavrik: power cut" in console, console
        cut_off += console
    monkeypatch.delenv("TAVRIK_POWER_CUT")
    status, console = boot(firmware, d, "--for", "4", "--virtual", timeout=180)
    assert status == 0 and "Startup complete" in console, console
    version = reported_version(console.split("Update stage: done")[-1].split("Update stage: failed")[-1])
    said = last_update_said(console)
    # The count of starts names the limit that ends them: starts in a row that got no further.
    assert "of 3)" not in cut_off + console, cut_off
    if cuts == 4:
        assert ("resuming an interrupted installation (start 4, after 2 in a row that got no further; it gives up "
                "after 3)") in cut_off, cut_off
    if outcome == "new":
        # Only two starts got no further than the one before: the next finishes, all new.
        assert version == NEW_VERSION and coproc_versions(d) == ("1711.5.11.3.0.4.9", "1711.6.11.3.0.4.1"), console
        assert said == [f"The last update was installed after it was interrupted ({cuts + 1} starts of its stage)"], console
    else:
        # Three in a row that got nowhere: given up, and the firmware that ran before put back
        # (the firmware recorded or not), so that what is said to be left out is what runs.
        assert version == old_version and coproc_versions(d) == before, console
        for name, data in RESOURCES.items():
            assert get(firmware, d, "/" + name, tmp_path) != data, name
        assert said == ["The last update was interrupted: the update stage was cut off 3 times in a row without getting "
                        "further; not installed: the firmware, the co-processor's radio stack, the co-processor's "
                        "application, the resources; the old firmware is back in place"], console
    assert left_behind(firmware, d) == [] and boot_mode(d) == 0, console
    assert not (d / "firmware.img.old").exists() and not (d / "firmware.img.none").exists()
