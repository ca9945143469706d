"""The firmware boots on the host target and shows its start-up on the serial console."""
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import Device, boot, wait_for


def test_boots_and_stops_after_the_requested_time(firmware, data_dir):
    started = time.monotonic()
    # Long enough for the start-up to complete on a loaded machine (the sanitized build under a
    # parallel test run takes several seconds of wall time for it).
    status, console = boot(firmware, data_dir, "--for", "15")
    elapsed = time.monotonic() - started
    assert status == 0, console
    assert 14.5 < elapsed < 45, elapsed

    banner = console.find("Firmware version:")
    boot_mode = console.find("[Tavrik] \x1b[0mBoot mode 0")
    complete = console.find("[Tavrik] \x1b[0mStartup complete")
    assert banner != -1, console
    assert banner < boot_mode < complete, console
    assert re.search(r"Git Commit:\t\t[0-9a-f]{8} \(0\)", console), console
    assert not (data_dir / "control.sock").exists(), "the control socket outlives the device"


def test_a_device_told_to_stop_leaves_no_control_socket(firmware, data_dir):
    device = Device(firmware, data_dir)
    try:
        assert device.wait_for("Startup complete"), device.console()
        assert (data_dir / "control.sock").exists()
    finally:
        device.stop()
    assert device.process.returncode == -signal.SIGTERM, device.console()
    assert not (data_dir / "control.sock").exists()


def test_log_lines_carry_tick_colour_level_and_tag(firmware, data_dir):
    status, console = boot(firmware, data_dir, "--for", "1", "--virtual")
    assert status == 0, console
    line = re.search(r"(\d+) \x1b\[0;32m\[I\]\[Tavrik\] \x1b\[0mStartup complete\r\n", console)
    assert line, console


def test_rejects_a_bad_run_time(firmware, data_dir):
    status, console = boot(firmware, data_dir, "--for", "soon")
    assert status == 2
    assert "--for needs a positive number" in console


@pytest.mark.skipif(os.geteuid() != 0, reason="mounting a read-only file system needs root")
def test_a_read_only_data_folder_is_named_as_one_that_cannot_be_written(firmware, tmp_path):
    folder = tmp_path / "ro"
    folder.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "ro,size=1m", "tavrik-test", str(folder)], check=True)
    try:
        status, console = boot(firmware, folder, "--for", "5", timeout=30)
    finally:
        subprocess.run(["umount", str(folder)], check=True)
    assert status == 1, console
    assert f"cannot open {folder}/device.lock: Read-only file system: the data folder {folder} cannot be written" \
        in console, console
    assert "one device per data folder" not in console, console
    assert "Firmware version:" not in console, console


def test_one_device_per_data_folder_also_across_a_restart(firmware, data_dir):
    from test_cli import PROMPT, tcp_session

    def second_is_refused():
        """A second device on the folder is refused before it touches anything, naming the
        first; the first keeps its control socket."""
        status, console = boot(firmware, data_dir, "--for", "5", timeout=30)
        assert status == 1, console
        assert f"{data_dir} is in use by process {first.process.pid}: one device per data folder" in console
        assert "Firmware version:" not in console, console
        assert first.ctl("battery").strip(), "the first device's control socket answers"

    first = Device(firmware, data_dir)
    try:
        assert first.wait_for("Startup complete"), first.console()
        second_is_refused()
        # A reset starts the firmware again in the same process: the folder stays its own.
        port = int(re.search(r"Command line on 127\.0\.0\.1:(\d+)", first.console()).group(1))
        connection, session = tcp_session(port)
        session.until(PROMPT)
        session.write(b"power reboot\r")
        assert wait_for(lambda: first.console().count("Startup complete") == 2, 60), first.console()
        connection.close()
        second_is_refused()
        assert first.process.poll() is None, first.console()
    finally:
        first.stop()
    # Once the first has gone, the folder is free again.
    status, console = boot(firmware, data_dir, "--for", "1", "--virtual")
    assert status == 0, console
