"""The Matter switch as a person drives it: a controller played with ./tavrik ctl matter
commissions the device while its window is open on the device's command line, then switches and
reads the switch, which the nested shell follows. Switched on, the switch starts the Mivo timer,
which the device brings up in front of the apps menu; switched off, the timer leaves again."""
import re

from conftest import Device, wait_for
from test_cli import tcp_session
from test_mivo import shows

NESTED_PROMPT = b"\r\nmatter>: "


def run(session, line):
    """Types a line in the nested shell and returns what it printed before the next prompt."""
    session.write(line + b"\r")
    session.until(line + b"\r\n")
    return session.until(NESTED_PROMPT)[: -len(NESTED_PROMPT)]


def test_a_controller_commissions_the_device_and_switches_it(firmware, data_dir, tmp_path):
    device = Device(firmware, data_dir, "--for", "120", wait_timeout=40)
    connection = None
    try:
        assert device.wait_for("[Matter] \x1b[0mBackend ready"), device.console()
        status = device.ctl("matter")
        assert "back end: ready" in status and "switch: off" in status and "fabrics: none" in status, status
        refused = device.ctl_result("matter", "commission")
        assert refused.returncode == 1 and "no commissioning window open" in refused.stderr, refused
        refused = device.ctl_result("matter", "on")
        assert refused.returncode == 1 and "not commissioned" in refused.stderr, refused

        assert device.wait_for("Startup complete"), device.console()
        device.leave_power_on("apps", "Starting AppsMenu")
        port = int(re.search(r"Command line on 127\.0\.0\.1:(\d+)", device.console()).group(1))
        connection, session = tcp_session(port)
        session.until(b"\r\n>: ")
        session.write(b"matter\r")
        banner = session.until(NESTED_PROMPT)
        assert b"Matter" in banner and b"  Switch: \x1b[31mOFF\x1b[0m\r\n" in banner, banner

        opened = run(session, b"comm")
        code = re.search(rb"Manual pairing code : (\S+)\r\n", opened).group(1).decode()
        assert b"Ready to pair for   : 900 seconds\r\n" in opened, opened
        assert "commissioning window: open" in device.ctl("matter")

        assert device.ctl("matter", "commission", code).strip() == "a controller is commissioning the device"
        session.until(b"Commissioning status: complete")
        assert run(session, b"fabrics") == b"device is commissioned to 1 fabrics\r\n"

        assert device.ctl("matter", "on").strip() == "switch: on"
        session.until(b"Switch: \x1b[32mON\x1b[0m")
        assert wait_for(lambda: shows(device, tmp_path / "on", "work"), 30), "the timer in front"
        menus, stops = device.console().count("Starting AppsMenu"), device.console().count("[MivoTimer] \x1b[0mStopped")
        assert run(session, b"switch off") == b""
        session.until(b"Switch: \x1b[31mOFF\x1b[0m")
        assert wait_for(lambda: device.console().count("[MivoTimer] \x1b[0mStopped") > stops, 30), device.console()
        assert wait_for(lambda: device.console().count("Starting AppsMenu") > menus, 30), device.console()
        assert not shows(device, tmp_path / "off", "work")
        assert device.ctl("matter", "read").strip() == "switch: off"

        session.write(b"exit\r")
        session.until(b"\r\n>: ")
    finally:
        if connection:
            connection.close()
        device.stop()
