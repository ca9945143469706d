"""Both displays come up at boot, and `./tavrik ctl DIR screenshot SHOTS` shows them as a person would.
A black picture alone cannot tell a working pipeline from a dead one, so the chips' own accounts
are checked too: the LED chain's (`./tavrik ctl DIR leds`: configured, operating, scanning, the
frames that reached it) and the OLED controller's (`./tavrik ctl DIR oled`)."""
import time

from conftest import BACK_STATUS_COLUMN, Device, edges_black, read_png, wait_for


def report(device, command):
    """A chip's state as `leds` or `oled` reports it: a dict of its lines."""
    state = {}
    for line in device.ctl(command).splitlines():
        key, _, value = line.partition(" ")
        state[key] = value
    return state


def leds(device):
    return report(device, "leds")


def lit_cells(rows, channels, scale):
    """How many LEDs or pixels of a screenshot are lit: one cell of scale x scale each."""
    return sum(any(rows[y][x * channels:(x + 1) * channels])
               for y in range(scale // 2, len(rows), scale)
               for x in range(scale // 2, len(rows[0]) // channels, scale))


def test_screenshot_shows_both_displays_after_boot(firmware, data_dir, tmp_path):
    device = Device(firmware, data_dir, "--for", "30", wait_timeout=20)
    try:
        started = wait_for(lambda: "Front Display Service started" in device.console()
                           and (data_dir / "control.sock").exists(), 20)
        assert started, device.console()
        shots = tmp_path / "shots"

        def settled():
            """Both pictures as the power-on screen leaves them (the warm-up frames come first and
            take about 70 ms after the start line, longer on a busy machine)."""
            assert str(shots / "front.png") in device.ctl("screenshot", str(shots))
            width, height, channels, rows = read_png(shots / "front.png")
            assert (width, height, channels) == (72 * 8, 16 * 8, 3)
            front = edges_black(rows)
            width, height, channels, rows = read_png(shots / "back.png")
            assert (width, height, channels) == (160 * 4, 80 * 4, 1)
            return front and edges_black(rows, BACK_STATUS_COLUMN)

        # The theme's black around the front's power-on screen, the cleared panel around the back's.
        assert wait_for(settled, 15), "the edges of both displays stay lit"

        def lit_as_the_chips_report():
            """The screen in the middle is lit, in the pictures and by the chips' own accounts:
            every back pixel the controller holds lit is lit in the picture, and every lit front
            LED of the picture is one the chain drives (its darkest levels round to black)."""
            device.ctl("screenshot", str(shots))
            front = lit_cells(read_png(shots / "front.png")[3], 3, 8)
            back = lit_cells(read_png(shots / "back.png")[3], 1, 4)
            chain, panel = int(leds(device)["lit"]), int(report(device, "oled")["lit"])
            lit_as_the_chips_report.seen = (front, chain, back, panel)
            return 0 < front <= chain and 0 < back == panel

        assert wait_for(lit_as_the_chips_report, 15), lit_as_the_chips_report.seen

        bad = device.ctl_result("screenshot")
        assert bad.returncode == 1
        assert "usage: screenshot DIR" in bad.stderr
        bad = device.ctl_result("screenshot", str(tmp_path / "missing" / "deeper"))
        assert bad.returncode == 1
    finally:
        device.stop()
    text = device.console()
    for tag in ("FrontDisplaySrv", "FrontDisplayDriver", "BackDisplaySrv"):
        assert f"[E][{tag}]" not in text, text


def test_both_pipelines_deliver_frames_to_their_chips(firmware, data_dir):
    device = Device(firmware, data_dir, "--for", "30", wait_timeout=20)
    try:
        assert device.wait_for("Startup complete"), device.console()
        # The GUI draws the front theme's screen once its themes are built.
        assert wait_for(lambda: int(leds(device)["frames"]) >= 12, 10), leds(device)
        state = leds(device)
        assert state["powered"] == "yes" and state["operating"] == "yes", state
        assert state["grey_clock"] == "yes" and state["rows_on"] == "24", state
        # Ten warm-up frames with a Vsync each, then the one that switched the rows on, then the GUI's.
        # A warm-up that stalls on a loaded computer is given up and started again (more Vsyncs).
        assert int(state["vsyncs"]) >= 10, state
        assert state["rejected_commands"] == "0", state
        chips = state["config"].split()
        assert len(chips) == 9, state
        # Cfg1, Cfg3 and Cfg4 alike everywhere; Cfg2 sets each colour's own current gain.
        assert {c.split(":")[0] for c in chips} == {"1730"}
        assert {c.split(":")[2] for c in chips} == {"41F7"}
        assert {c.split(":")[3] for c in chips} == {"4001"}
        assert sorted(c.split(":")[1] for c in chips) == sorted(["7FFF", "73FF", "5FFF"] * 3)

        # The back panel: supplied, on, its window cleared and then the GUI's frame, each 160 x 80
        # grey levels two to a byte (6400 bytes).
        assert wait_for(lambda: int(report(device, "oled")["data_bytes"]) >= 2 * 6400, 10), \
            report(device, "oled")
        oled = report(device, "oled")
        assert oled["panel_supply"] == "yes" and oled["display_on"] == "yes", oled
        # What reaches the chips is a picture, not a cleared panel (once the GUI's first frame has
        # gone out, which a loaded computer may make later than the warm-up's).
        assert wait_for(lambda: int(leds(device)["lit"]) > 0, 15), leds(device)
        assert wait_for(lambda: int(report(device, "oled")["lit"]) > 0, 15), report(device, "oled")
    finally:
        device.stop()


def test_a_dead_front_pipeline_is_reported_and_not_retried_for_ever(firmware, data_dir, monkeypatch):
    # The LED driver port takes no bytes: the chain stays unconfigured and the check above would
    # fail; the device tries a bounded number of times and goes on without the matrix.
    monkeypatch.setenv("TAVRIK_FAULTS", "led_port_stalled")
    device = Device(firmware, data_dir, "--for", "30", wait_timeout=20)
    try:
        assert device.wait_for("Startup complete"), device.console()
        time.sleep(2.0)
        state = leds(device)
        assert state["operating"] == "no" and state["frames"] == "0", state
        assert device.process.poll() is None, "the device is still running"
    finally:
        device.stop()
    text = device.console()
    assert text.count("LED driver did not start") == 1, text
    assert text.count("LED driver start 3 of 3 failed") == 1, text
