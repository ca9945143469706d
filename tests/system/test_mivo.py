"""A whole Mivo session on virtual time: the switch in the Mivo position brings up the timer's
start menu, a short interval profile runs through work, rest and work to its summary, the
status lights follow the phases, the countdown and the summary are heard in audio.wav when they
should be (the board's audio.cues says when each sound started), and the screens of each phase are
drawn."""
import json
import subprocess
import time
import wave

from conftest import ROOT, Device, read_png, wait_for

SETTINGS = "/ext/apps_data/mivo_timer/settings_mivo.json"
WORK_LIGHT = "status lights: preset StaticColor colour #960000 alpha 255"
REST_LIGHT = "status lights: preset StaticColor colour #0a9605 alpha 255"
LIGHTS_OFF = "status lights: preset Off"


def emmc(data_dir, *words):
    result = subprocess.run([str(ROOT / "tavrik"), "emmc", str(data_dir), *words],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return result.stdout


def short_profile(data_dir, tmp_path, cycles=2, demo=True):
    """The first boot writes the built-in profiles; make the Mivo one two cycles of 15 minutes in
    demo mode, so that a phase passes in about 40 s of the device's time: long enough for the
    shots of a phase to find it under way on a fast machine. (cycles and demo: other runs.)"""
    local = tmp_path / "settings_mivo.json"
    emmc(data_dir, "get", SETTINGS, str(local))
    document = json.loads(local.read_text())
    document["values"]["profile"]["timer_config"] = json.dumps({
        "type": "INTERVAL", "interval_work_ms": 900000, "interval_rest_ms": 900000,
        "interval_work_cycles_count": cycles, "is_autostart_enabled": False}, separators=(",", ":"))
    document["values"]["is_demo_mode_enabled"] = demo
    local.write_text(json.dumps(document, indent="\t"))
    emmc(data_dir, "rm", SETTINGS)
    emmc(data_dir, "put", str(local), SETTINGS)


def first_boot(device):
    """The first boot's power-on screen waits for Start, and takes it only once the desktop has
    asked it to stop: press until the switch's application comes."""
    if not device.wait_for("Starting Power On"):
        return False
    device.ctl("switch", "mivo")
    for _ in range(20):
        device.ctl("key", "start", "short")
        if device.wait_for("Starting Mivo", timeout=2):
            return True
    return False


def press_until(device, text, count, interval=10):
    """Presses Start until text is on the console count times. A screen that leaves by itself
    (the overview, the phase summary) needs a press less: the presses are interval seconds
    apart, far longer than such a screen lasts, so none lands on the screen after."""
    for _ in range(4):
        if device.console().count(text) >= count:
            return True
        device.ctl("key", "start", "short")
        wait_for(lambda: device.console().count(text) >= count, interval)
    return device.console().count(text) >= count


def share(path, box, test):
    """The share of the pixels in box (x0, y0, x1, y1 of the screenshot) for which test holds."""
    width, height, channels, rows = read_png(path)
    # One sample per display pixel: the shots are scaled up (72 LEDs or 160 panel pixels wide).
    step = width // (72 if channels == 3 else 160)
    x0, y0, x1, y1 = box
    hits = total = 0
    for y in range(y0 + step // 2, min(y1, height), step):
        row = rows[y]
        for x in range(x0 + step // 2, min(x1, width), step):
            total += 1
            hits += test(tuple(row[x * channels:(x + 1) * channels]))
    return hits / total


def red(p):
    return p[0] > 100 and p[1] < 60 and p[2] < 60


def green(p):
    return p[1] > 100 and p[0] < 60


def bright(p):
    return p[0] > 200


# What each screen shows, by regions of the screenshots (front 576x128, the LEDs 8x; back
# 640x320, the panel 4x): the start menu's red Mivo dot in front and its selected "Start" row
# behind; in a phase the white band behind with the "ACTIVE" header and the time left below, in
# front red and no green at work, a green bar and no red at rest; the summary's white bands
# behind carry no text.
TOP, BOTTOM = (0, 0, 590, 70), (0, 230, 590, 320)


def phase_behind(b):
    return 0.8 < share(b, TOP, bright) < 0.98 and 0.8 < share(b, BOTTOM, bright) < 0.98


SCREENS = {
    "start": lambda f, b: share(f, (10, 30, 70, 95), red) > 0.5 and share(b, (20, 100, 540, 170), bright) > 0.8
                          and share(b, TOP, bright) < 0.2,
    "work": lambda f, b: phase_behind(b) and share(f, (0, 0, 576, 128), green) == 0
                         and share(f, (0, 0, 576, 128), red) > 0,
    "rest": lambda f, b: phase_behind(b) and share(f, (8, 8, 320, 120), green) > 0.5
                         and share(f, (0, 0, 576, 128), red) == 0,
    "summary": lambda f, b: share(b, TOP, bright) > 0.99 and share(b, BOTTOM, bright) > 0.99,
}


def shows(device, path, screen):
    """Whether the displays show that screen now (a shot taken mid-transition shows none)."""
    device.ctl("screenshot", str(path))
    return SCREENS[screen](path / "front.png", path / "back.png")


def caught(device, folder, screen, over, timeout=60):
    """The first of the shots taken one after the other until the console says `over` (the
    screen's time is up) that shows the screen, or None. On virtual time a phase may pass in well
    under a second of the computer's, so the shots are taken first and looked at afterwards."""
    shots, deadline = [], time.monotonic() + timeout
    while time.monotonic() < deadline:
        done = over in device.console()
        path = folder / str(len(shots))
        path.mkdir(parents=True)
        device.ctl("screenshot", str(path))
        shots.append(path)
        if done or SCREENS[screen](path / "front.png", path / "back.png"):
            break
    return next((path for path in shots if SCREENS[screen](path / "front.png", path / "back.png")), None)


def sound_bursts(path):
    """The sounds in the WAV file (runs of 5 ms windows that are not silent) and its length in
    seconds. The sink records only while the amplifier plays, so the file holds the sounds one
    after the other with the silence of their own fades between them."""
    with wave.open(str(path), "rb") as wav:
        rate = wav.getframerate()
        frames = wav.readframes(wav.getnframes())
    samples = [int.from_bytes(frames[i:i + 2], "little", signed=True) for i in range(0, len(frames), 2)]
    window = rate // 200
    loud = [max(abs(v) for v in samples[i:i + window]) > 64 for i in range(0, len(samples), window)]
    bursts = sum(1 for i, on in enumerate(loud) if on and (i == 0 or not loud[i - 1]))
    return bursts, len(samples) / rate


def logged_at(console, text):
    """The time (ms, the log line's own) of the first line of the console that holds text."""
    for line in console.splitlines():
        if text in line:
            return int(line.split()[0])
    raise AssertionError(f"{text!r} is not on the console")


def test_interval_session_runs_to_its_summary(firmware, data_dir, tmp_path):
    device = Device(firmware, data_dir, "--virtual", "--for", "3000", wait_timeout=60)
    try:
        # Completes the first boot; the timer service has written its profiles by now.
        assert first_boot(device), device.console()
    finally:
        device.stop()
    short_profile(data_dir, tmp_path)

    device = Device(firmware, data_dir, "--virtual", "--for", "3000", wait_timeout=60)
    try:
        # No first boot now: the switch's application comes by itself.
        assert device.wait_for("Starting Power On"), device.console()
        device.ctl("switch", "mivo")
        assert device.wait_for("Starting Mivo"), device.console()
        start = tmp_path / "start"
        assert wait_for(lambda: shows(device, start, "start"), 20), "the start menu is drawn"

        # The start menu's first item starts the run; the overview leaves by itself.
        assert press_until(device, "State change: Idle -> Work", 1, interval=30), device.console()
        work = caught(device, tmp_path / "work", "work", "State change: Work -> Rest")
        assert work, "the work phase is drawn"

        # Each phase ends waiting: Start (once the prompt is up) resumes the next one.
        assert device.wait_for("State change: Work -> Rest"), device.console()
        assert press_until(device, "Resumed", 1), device.console()
        rest = caught(device, tmp_path / "rest", "rest", "State change: Rest -> Work")
        assert rest, "the rest phase is drawn"
        assert device.wait_for("State change: Rest -> Work"), device.console()
        assert press_until(device, "Resumed", 2), device.console()

        assert device.wait_for("State change: Work -> Idle"), device.console()
        summary = tmp_path / "summary"
        assert wait_for(lambda: shows(device, summary, "summary"), 20), "the summary is drawn"
        # The ending goes to the summary, and leaving the summary finalizes the run.
        assert press_until(device, "Finalized", 1), device.console()

        # Moving the switch away ends the application cleanly.
        returned = device.console().count("App returned: 0")
        device.ctl("switch", "off")
        assert device.wait_for("Starting Software Power Off"), device.console()
        assert device.console().count("App returned: 0") > returned, device.console()
        assert device.process.poll() is None, "the device is still running"
    finally:
        device.stop()

    # Each phase's shots show that screen and no other.
    for name, path in (("start", start), ("work", work), ("rest", rest), ("summary", summary)):
        matching = [screen for screen, test in SCREENS.items() if test(path / "front.png", path / "back.png")]
        assert matching == [name], (name, matching)

    text = device.console()
    assert "CRASH" not in text, text
    assert "event queue full" not in text, text
    # Red for work, green for rest, off between phases and at the end.
    work_at = text.index(WORK_LIGHT)
    assert text.index(LIGHTS_OFF, work_at) < text.index(REST_LIGHT), text
    assert text.count(WORK_LIGHT) >= 2, text
    assert text.rindex(LIGHTS_OFF) > text.rindex(WORK_LIGHT), text

    # Per phase three countdown ticks and the last second's sound, then the summary's
    # sound; nothing else is played (about 2.7 s of sound in all).
    bursts, seconds = sound_bursts(data_dir / "audio.wav")
    assert bursts >= 3 * (3 + 1) + 1, bursts
    assert seconds < 4, seconds

    # When each sound was heard (the board's cues, in the log's milliseconds): the four of a
    # phase a second apart in the last four seconds before it ends, the summary's after the
    # last phase and before the run is finalized, and no other.
    starts = [int(line.split()[0]) for line in (data_dir / "audio.cues").read_text().splitlines()]
    ends = [logged_at(text, change) for change in
            ("State change: Work -> Rest", "State change: Rest -> Work", "State change: Work -> Idle")]
    for end in ends:
        phase = [t for t in starts if end - 4500 < t <= end]
        assert len(phase) == 4, (end, starts)
        assert all(900 <= b - a <= 1100 for a, b in zip(phase, phase[1:])), (end, phase)
    summary = [t for t in starts if ends[-1] < t <= logged_at(text, "Finalized")]
    assert len(summary) == 1 and summary[0] - ends[-1] < 3000, (ends[-1], starts)
    assert len(starts) == 3 * 4 + 1, starts
