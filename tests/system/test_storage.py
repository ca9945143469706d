"""The eMMC image of the simulated board: the firmware partitions and formats a blank one on its
first boot, real checkers find its volumes sound, and the image tool reads and writes them while
the device is off (and only then)."""
import os
import pathlib
import re
import struct
import subprocess
import time

import pytest

from conftest import BACK_STATUS_COLUMN, ROOT, Device, boot, read_png, wait_for


@pytest.fixture
def emmc(firmware):
    tool = os.path.join(os.path.dirname(firmware), "tavrik-emmc")
    assert os.access(tool, os.X_OK), f"no image tool at {tool}"

    def run(data_dir, *args, check=True):
        result = subprocess.run(
            [str(ROOT / "tavrik"), "emmc", str(data_dir), *args],
            env={**os.environ, "TAVRIK_EMMC": tool},
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            timeout=60,
        )
        if check:
            assert result.returncode == 0, result.stderr.decode()
        return result

    return run


def partitions(image):
    with open(image, "rb") as f:
        mbr = f.read(512)
    assert mbr[510:512] == b"\x55\xaa"
    entries = []
    for i in range(2):
        entry = mbr[446 + 16 * i : 462 + 16 * i]
        start, count = struct.unpack("<II", entry[8:16])
        entries.append((start, count))
    return entries


def test_first_boot_partitions_and_formats_a_blank_emmc(firmware, data_dir, tmp_path):
    status, console = boot(firmware, data_dir, "--for", "1", "--virtual")
    assert status == 0, console
    assert "[Storage] \x1b[0mBlank eMMC, creating partitions and filesystems..." in console, console
    assert "[Storage] \x1b[0mFilesystem was successfully created" in console, console
    assert console.find("Filesystem was successfully created") < console.find("Startup complete")
    image = data_dir / "emmc.img"
    (bkp_start, bkp_count), (ext_start, ext_count) = partitions(image)
    assert bkp_count == 0x80000
    assert ext_start + ext_count == image.stat().st_size // 512
    for index, (start, count) in enumerate(partitions(image)):
        volume = tmp_path / f"volume{index}.img"
        subprocess.run(
            ["dd", f"if={image}", f"of={volume}", "bs=1M", "iflag=skip_bytes,count_bytes",
             f"skip={start * 512}", f"count={count * 512}", "conv=sparse", "status=none"],
            check=True,
        )
        check = subprocess.run(["fsck.exfat", "-n", str(volume)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        assert check.returncode == 0, check.stdout.decode()

    status, console = boot(firmware, data_dir, "--for", "1", "--virtual")
    assert status == 0, console
    assert "Blank eMMC" not in console
    assert "mount failed" not in console, console


def test_image_tool_lists_puts_gets_and_removes_while_the_device_is_off(firmware, data_dir, emmc, tmp_path):
    status, console = boot(firmware, data_dir, "--for", "1", "--virtual")
    assert status == 0, console
    assert emmc(data_dir, "ls", "/").stdout.decode() == "\t[D] bkp\n\t[D] ext\n"
    # What the firmware itself keeps there (settings, assets) stays as it is.
    before = emmc(data_dir, "ls", "/ext").stdout.decode()
    assert "notes.txt" not in before

    local = tmp_path / "notes.txt"
    local.write_bytes(b"first version\n")
    emmc(data_dir, "put", str(local), "/ext/")
    local.write_bytes(b"second version, longer\n" * 1000)
    emmc(data_dir, "put", str(local), "/ext/notes.txt")
    listing = emmc(data_dir, "ls", "/ext").stdout.decode()
    assert f"\t[F] notes.txt {23 * 1000}b\n" in listing
    assert listing.count("notes.txt") == 1

    # The firmware boots with the file in place, and leaves it there.
    status, console = boot(firmware, data_dir, "--for", "1", "--virtual")
    assert status == 0, console
    copy = tmp_path / "copy.txt"
    emmc(data_dir, "get", "/ext/notes.txt", str(copy))
    assert copy.read_bytes() == local.read_bytes()
    assert emmc(data_dir, "get", "/ext/notes.txt", "-").stdout == local.read_bytes()

    # A file for a folder that isn't there yet (a service's settings before it ever ran).
    emmc(data_dir, "put", str(local), "/ext/apps_data/later/deeper/settings.json")
    assert emmc(data_dir, "get", "/ext/apps_data/later/deeper/settings.json", "-").stdout == local.read_bytes()

    denied = emmc(data_dir, "put", str(local), "/bkp/notes.txt", check=False)
    assert denied.returncode == 1
    assert b"access denied" in denied.stderr
    missing = emmc(data_dir, "get", "/ext/none", str(tmp_path / "none"), check=False)
    assert missing.returncode == 1 and b"file/dir not exist" in missing.stderr
    assert not (tmp_path / "none").exists()
    # A file lists as itself; a directory is not a file to get, nor a host directory one to put.
    assert emmc(data_dir, "ls", "/ext/notes.txt").stdout.decode() == f"\t[F] notes.txt {23 * 1000}b\n"
    folder = emmc(data_dir, "get", "/ext", str(tmp_path / "ext"), check=False)
    assert folder.returncode == 1 and b"/ext: is a directory" in folder.stderr, folder.stderr
    assert not (tmp_path / "ext").exists()
    host_dir = tmp_path / "somedir"
    host_dir.mkdir()
    put_dir = emmc(data_dir, "put", str(host_dir), "/ext/x", check=False)
    assert put_dir.returncode == 1 and b"is a directory" in put_dir.stderr, put_dir.stderr
    assert "\t[F] x " not in emmc(data_dir, "ls", "/ext").stdout.decode()
    outside = emmc(data_dir, "ls", "/data", check=False)
    assert outside.returncode == 2 and b"must start with /ext or /bkp" in outside.stderr

    emmc(data_dir, "rm", "/ext/notes.txt")
    assert emmc(data_dir, "ls", "/ext").stdout.decode() == before


def test_image_tool_refuses_an_image_in_use(firmware, data_dir, emmc):
    device = Device(firmware, data_dir, "--for", "30", wait_timeout=20)
    try:
        # The storage service holds the image from its first boot on.
        assert device.wait_for("Filesystem was successfully created"), device.console()
        busy = emmc(data_dir, "ls", "/ext", check=False)
        assert busy.returncode == 1
        assert b"is the device running?" in busy.stderr
        assert f"{data_dir} is in use by process {device.process.pid}".encode() in busy.stderr, busy.stderr
    finally:
        device.stop()
    assert emmc(data_dir, "ls", "/ext").returncode == 0


def test_image_tool_needs_an_image(data_dir, emmc):
    result = emmc(data_dir, "ls", "/ext", check=False)
    assert result.returncode == 1
    assert b"no eMMC image" in result.stderr
    assert not (data_dir / "emmc.img").exists()


def bright(path, keep_right=True):
    """The display's own pixels (a screenshot scales them up) that are lit near full: the
    supervisor's warnings are white text over a nearly opaque black cover, through which what lies
    beneath shows at a tenth of its light. keep_right=False leaves out the back's status column,
    which draws over everything."""
    width, height, channels, rows = read_png(path)
    scale = 8 if width == 72 * 8 else 4
    right = 0 if keep_right else BACK_STATUS_COLUMN // 4
    return [tuple(max(rows[y * scale][x * scale * channels:(x * scale + 1) * channels]) >= 128
                  for x in range(width // scale - right))
            for y in range(height // scale)]


def shot(device, folder):
    folder.mkdir(parents=True, exist_ok=True)
    device.ctl("screenshot", str(folder))
    return bright(folder / "front.png"), bright(folder / "back.png", keep_right=False)


def same_warning(seen, reference):
    """Whether the screens show the reference's warning: the back's text as it stands, the front's
    two lines as they sway to and fro (a shift of the lit columns, over at least half of them)."""
    (front, back), (front_ref, back_ref) = seen, reference
    if back != back_ref or not any(any(row) for row in back):
        return False
    columns = list(zip(*front))
    columns_ref = list(zip(*front_ref))
    width = len(columns)
    for shift in range(-2 * width, 2 * width + 1):
        pairs = [(columns[x], columns_ref[x + shift]) for x in range(width) if 0 <= x + shift < width]
        if len(pairs) >= width // 2 and any(any(c) for c, _ in pairs) and all(a == b for a, b in pairs):
            return True
    return False


def reference_warning(firmware, data_dir, tmp_path, log_line):
    """The screens of a device that shows the warning logged as log_line, as the reference."""
    device = Device(firmware, data_dir, "--for", "60", wait_timeout=30)
    try:
        assert device.wait_for(log_line), device.console()
        # The warning is drawn after its log line: the same picture twice in a row.
        pictures = []
        def settled():
            pictures.append(shot(device, tmp_path / f"reference{len(pictures)}"))
            return len(pictures) > 1 and pictures[-1][1] == pictures[-2][1] and any(any(r) for r in pictures[-1][1])
        assert wait_for(settled, 20), "the reference warning is drawn"
        return pictures[-1]
    finally:
        device.stop()


def front_frames(device, folder, count=4, pause=0.3):
    """The front display's pictures, a moment apart."""
    frames = []
    for i in range(count):
        shot = folder / str(i)
        shot.mkdir(parents=True, exist_ok=True)
        device.ctl("screenshot", str(shot))
        frames.append((shot / "front.png").read_bytes())
        time.sleep(pause)
    return frames


def rest(device, method, path, body=None):
    """(status, body) of one request to the device's REST API; body is bytes."""
    port = re.search(r"Web server on 127\.0\.0\.1:(\d+)", device.console()).group(1)
    args = ["curl", "-sS", "-m", "30", "-X", method, "-w", "\n%{http_code}"]
    if body is not None:
        args += ["--data-binary", "@-"]
    out = subprocess.run(args + [f"http://127.0.0.1:{port}/api/{path}"], input=body, capture_output=True, timeout=40)
    text, _, code = out.stdout.decode().rpartition("\n")
    if int(code) == 0:
        print(f"curl {method} {path}: exit {out.returncode}: {out.stderr.decode().strip()}")
    return int(code), text.strip()


def test_a_short_card_fault_leaves_the_front_animation_playing(firmware, data_dir, tmp_path):
    """Half a second of failed transfers while the canvas loops an animation larger than a
    reader's buffer, which it reads from the card as it plays (smaller files are read once): the
    reader says so once, opens its file again once the card works and plays on."""
    movie = pathlib.Path(firmware).parent.parent / "assets/apps_assets/mivo/animations/overview_72x16.anim"
    device = Device(firmware, data_dir, "--for", "120", wait_timeout=30)
    try:
        device.leave_power_on("mivo", "Starting Mivo")
        assert device.wait_for("Web server on 127.0.0.1:"), device.console()
        assert rest(device, "POST", "assets/upload?application_name=storage_test&file=movie.anim",
                    movie.read_bytes())[0] == 200
        draw = ('{"application_name":"storage_test","elements":[{"id":"m","type":"animation",'
                '"path":"movie.anim","display":"front","loop":true}]}')
        assert rest(device, "POST", "display/draw", draw.encode()) == (200, '{"result":"OK"}'), device.console()
        assert device.wait_for("Starting Canvas"), device.console()
        assert len(set(front_frames(device, tmp_path / "before"))) > 1, "the front animates"
        start = len(device.console())
        device.ctl("fault", "emmc_transfer_error", "on")
        time.sleep(0.5)
        # The fault lasts until a reader has met it (a busy computer may run no frame in 0.5 s).
        assert wait_for(lambda: "[AnimFile] \x1b[0mLoad error" in device.console()[start:], 30), \
            device.console()[start:]
        device.ctl("fault", "emmc_transfer_error", "off")
        assert device.wait_for("read again after a read error"), device.console()[start:]
        # The longest pause before a reader tries again has passed, whichever it was in.
        time.sleep(2)
        assert len(set(front_frames(device, tmp_path / "after"))) > 1, "the front animates again"
        errors = device.console()[start:].count("[AnimFile] \x1b[0mLoad error")
        assert 1 <= errors <= 3, device.console()[start:]
    finally:
        device.stop()


def test_a_reader_idle_through_a_card_fault_plays_its_first_frame_afterwards(firmware, data_dir, tmp_path):
    """A card fault while the desktop's transition animation is not playing: storage lets go of
    every open file as it brings the card back, and the transition's reader, which never saw the
    error, opens its file again before its next frame rather than losing that frame."""
    device = Device(firmware, data_dir, "--for", "120", wait_timeout=30)
    try:
        device.leave_power_on("mivo", "Starting Mivo")
        start = len(device.console())
        device.ctl("fault", "emmc_transfer_error", "on")
        assert wait_for(lambda: "[AnimFile] \x1b[0mLoad error" in device.console()[start:], 30), \
            device.console()[start:]
        device.ctl("fault", "emmc_transfer_error", "off")
        assert device.wait_for("read again after a read error"), device.console()[start:]
        mark = len(device.console())
        before = read_png(shot_path(device, tmp_path / "before"))[3]
        device.ctl("switch", "apps")
        assert device.wait_for("Starting AppsMenu"), device.console()[mark:]
        # The transition has played once the apps menu shows on the back display.
        assert wait_for(lambda: read_png(shot_path(device, tmp_path / "after"))[3] != before, 20)
        assert "Load error" not in device.console()[mark:], device.console()[mark:]
    finally:
        device.stop()


def shot_path(device, folder):
    folder.mkdir(parents=True, exist_ok=True)
    device.ctl("screenshot", str(folder))
    return folder / "back.png"


EXTERNAL_MISSING = "[Supervisor] \x1b[0mExternal partition not found"


def damaged_external_reference(firmware, tmp_path):
    """The screens of the storage warning for a failed external volume, from a device whose
    external volume lost its boot sector."""
    reference_dir = tmp_path / "reference"
    reference_dir.mkdir()
    status, console = boot(firmware, reference_dir, "--for", "1", "--virtual")
    assert status == 0, console
    image = reference_dir / "emmc.img"
    start, _ = partitions(image)[1]
    with open(image, "r+b") as f:
        f.seek(start * 512)
        f.write(bytes(512 * 24))
    return reference_warning(firmware, reference_dir, tmp_path / "reference_shots", EXTERNAL_MISSING)


@pytest.fixture
def small_host(tmp_path):
    """A folder on a file system of 3 MiB (or a size given to the call)."""
    mounted = []

    def make(size="3m"):
        folder = tmp_path / f"small{len(mounted)}"
        folder.mkdir()
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tavrik-test", str(folder)], check=True)
        mounted.append(folder)
        return folder

    yield make
    for folder in mounted:
        subprocess.run(["umount", str(folder)], check=True)


@pytest.mark.skipif(os.geteuid() != 0, reason="mounting a file system of a set size needs root")
def test_a_host_that_cannot_hold_the_data_folder_shows_the_storage_warning(firmware, tmp_path, small_host):
    """The data folder on a file system that fills up during the first boot: the host's console
    names the file it could not write, the card's failed writes are reported as a failed card's
    (the supervisor's storage warning on both screens) and the timed run ends with a failure."""
    reference = damaged_external_reference(firmware, tmp_path)
    data_dir = small_host() / "device"
    device = Device(firmware, data_dir, "--for", "15", wait_timeout=30)
    try:
        assert device.wait_for(f"emmc: cannot write {data_dir}/emmc.img: No space left on device"), device.console()
        assert device.wait_for(EXTERNAL_MISSING), device.console()
        assert wait_for(lambda: same_warning(shot(device, tmp_path / "seen"), reference), 10), \
            "the storage warning is on both displays"
        device.process.wait(timeout=60)
        device.reader.join(timeout=5)
    finally:
        device.stop()
    text = device.console()
    assert "All partitions are OK" not in text, text
    assert device.process.returncode == 1, text
    assert f"tavrik: the host could not write {data_dir}/" in text, text


@pytest.mark.skipif(os.geteuid() != 0, reason="mounting a file system of a set size needs root")
def test_a_boot_on_a_host_that_is_full_already_shows_the_storage_warning(firmware, tmp_path, small_host):
    """A device laid out whole, booted again once its host has no room left: nothing at start-up
    needs to grow the card, yet the volume is reported as one that takes no writes, on both
    screens, rather than as sound."""
    reference = damaged_external_reference(firmware, tmp_path)
    folder = small_host("60m")
    data_dir = folder / "device"
    status, console = boot(firmware, data_dir, "--for", "1", "--virtual")
    assert status == 0, console
    subprocess.run(["dd", "if=/dev/zero", f"of={folder}/filler", "bs=1M", "status=none"])
    device = Device(firmware, data_dir, "--for", "15", wait_timeout=30)
    try:
        assert device.wait_for("[Storage] \x1b[0mExternal volume does not take writes"), device.console()
        assert device.wait_for(EXTERNAL_MISSING), device.console()
        assert wait_for(lambda: same_warning(shot(device, tmp_path / "seen"), reference), 10), \
            "the storage warning is on both displays"
    finally:
        device.stop()
    assert "All partitions are OK" not in device.console(), device.console()


def test_a_card_that_fails_at_boot_is_used_once_it_answers_again(firmware, data_dir, tmp_path, monkeypatch):
    """The card fails from power-on for 3 s: the storage service tries it again until it mounts,
    the supervisor's warning goes, and the brightness, the listing and uploads work without a
    reboot. On real time: the REST calls are a real peer's, whose pauses on a busy computer are
    real seconds (on virtual time an idle device's clock would run past the server's 10 s for a
    request's head while curl starts)."""
    status, console = boot(firmware, data_dir, "--for", "1", "--virtual")
    assert status == 0, console
    monkeypatch.setenv("TAVRIK_FAULTS", "emmc_transfer_error")
    reference = reference_warning(firmware, data_dir, tmp_path / "reference", "[Supervisor] \x1b[0mNo partitions found")
    monkeypatch.setenv("TAVRIK_FAULTS", "emmc_transfer_error@3")
    device = Device(firmware, data_dir, "--for", "300", wait_timeout=60)
    try:
        assert device.wait_for("[Supervisor] \x1b[0mAll partitions are OK"), device.console()
        text = device.console()
        assert "[Storage] \x1b[0mStorage bsp init failed: 1" in text, text
        assert text.index("[Supervisor] \x1b[0mNo partitions found") < \
            text.index("[Storage] \x1b[0mStorage mounted after an earlier failure") < \
            text.index("[Supervisor] \x1b[0mAll partitions are OK"), text
        mounted_at = int(re.search(r"(\d+) \S+\[Storage\] \x1b\[0mStorage mounted after", text).group(1))
        assert 3000 <= mounted_at <= 3000 + 30000 + 1000, mounted_at
        assert device.wait_for("Web server on 127.0.0.1:"), device.console()
        assert rest(device, "POST", "display/brightness?value=70")[0] == 200
        assert rest(device, "GET", "storage/list?path=/ext")[0] == 200
        assert rest(device, "POST", "assets/upload?application_name=late&file=a.txt", b"after the fault")[0] == 200
        assert rest(device, "GET", "storage/read?path=/ext/user_assets/late/a.txt") == (200, "after the fault")
        assert not same_warning(shot(device, tmp_path / "after"), reference), "the storage warning went"
    finally:
        device.stop()
