"""The desktop follows the switch: at the first boot the power-on screen waits for Start, then
the application bound to the switch's position comes up; an application the build does not hold
shows why on the message screen."""
import subprocess
import time

from conftest import ROOT, Device, read_png, wait_for


def lit(path):
    _, _, _, rows = read_png(path)
    return any(any(row) for row in rows)


def test_switch_starts_the_bound_application(firmware, data_dir, tmp_path):
    device = Device(firmware, data_dir, "--for", "120", wait_timeout=30)
    try:
        device.leave_power_on()

        device.ctl("switch", "settings")
        assert device.wait_for("Starting Settings menu"), device.console()
        # The fade has ended and the settings card shows on the front display.
        assert wait_until_lit(device, tmp_path / "settings"), device.console()

        # Back on the settings card does nothing; the position's application stays.
        device.ctl("key", "back", "short")
        device.ctl("switch", "off")
        assert device.wait_for("App returned: 0"), device.console()
        assert device.console().count("Starting Settings menu") == 1, device.console()
        assert device.process.poll() is None, "the device is still running"
    finally:
        device.stop()
    text = device.console()
    assert "CRASH" not in text, text
    assert "[E][Gui]" not in text, text
    # The first boot has been completed: its marker is on the eMMC now that the device is off.
    listing = subprocess.run([str(ROOT / "tavrik"), "emmc", str(data_dir), "ls", "/ext/apps_data/power_on"],
                             capture_output=True, text=True, timeout=60)
    assert listing.returncode == 0, listing.stderr
    assert "done.txt" in listing.stdout, listing.stdout


def wait_until_lit(device, shots):
    def front_lit():
        device.ctl("screenshot", str(shots))
        return lit(shots / "front.png")
    return wait_for(front_lit, 15)


def wait_for_count(device, text, count):
    return wait_for(lambda: device.console().count(text) >= count, 15)


def test_loader_command_opens_through_the_desktop(firmware, data_dir):
    from conftest import ctl
    from test_cli import PROMPT, Console, tcp_session
    console = Console(firmware, data_dir)
    try:
        port = int(console.wait_for(rb"\[CliSocketServer\] \x1b\[0mCommand line on 127\.0\.0\.1:(\d+)").group(1))
        console.wait_for(rb"Starting Power On")
        connection, session = tcp_session(port)
        session.until(PROMPT)
        usage = (b"Usage:\r\nloader <cmd> <args>\r\nCmd list:\r\n"
                 b"\topen <Application Name:string>\t - Open application by name\r\n"
                 b"\tkill\t - Kill the current application\r\n")
        assert session.run(b"loader") == usage
        assert session.run(b"loader nonsense") == usage
        assert session.run(b"loader open") == b"No application provided\r\n"
        # The first-boot screen holds the request until Start; then the named application comes.
        # The desktop acts on the switch's first report 100 ms after it and takes the latest request
        # then: a request before that would lose to the switch's application. No line marks the
        # moment, so the test leaves it well behind.
        console.wait_for(rb"\[Input\] \x1b\[0mInputKey\w+ InputTypeRelease \(1\)")
        time.sleep(0.5)
        assert session.run(b'loader open "Message"   from the command line  ') == b""
        assert ctl(data_dir, "key", "start", "short").returncode == 0
        console.wait_for(rb"Starting Message")
        assert session.run(b"loader kill") == b"App stopped successfully\r\n"
        console.wait_for(rb"App returned: 0")
        # A name the build does not hold: the message screen says why.
        assert session.run(b'loader open "No such app"') == b""
        console.wait_for(rb'Application "No such app" not found')
        connection.close()
    finally:
        console.stop()
    assert b"CRASH" not in console.text, console.text


def test_apps_position_remembers_the_clock(firmware, data_dir, tmp_path):
    device = Device(firmware, data_dir, "--for", "120", wait_timeout=30)
    try:
        device.leave_power_on("apps", "Starting AppsMenu")
        # The start card, then the list; Ok on "Clock" starts the clock.
        device.ctl("key", "ok", "short")
        assert wait_until_lit(device, tmp_path / "list"), device.console()
        device.ctl("key", "ok", "short")
        assert device.wait_for("Starting Clock"), device.console()
        # Away and back: the clock comes straight back, full screen.
        device.ctl("switch", "off")
        assert device.wait_for("Starting Software Power Off"), device.console()
        device.ctl("switch", "apps")
        assert wait_for_count(device, "Starting Clock", 2), device.console()
        assert wait_until_lit(device, tmp_path / "clock"), device.console()
    finally:
        device.stop()
    text = device.console()
    assert "CRASH" not in text, text
    assert "[E][Gui]" not in text, text
