"""The co-processor beside the firmware: the link comes up at boot, also when the host is slow to
start the co-processor's program, and a co-processor that stays silent is a failed link; keys
pressed through ./tavrik ctl reach the device as input events."""
import os

import pytest

from conftest import Device, read_png


@pytest.fixture
def device(firmware, data_dir):
    d = Device(firmware, data_dir, "--for", "60", wait_timeout=20)
    yield d
    d.stop()


def test_the_link_synchronises_at_boot(device):
    assert device.wait_for("[Intercom] \x1b[0mIn sync with the other side"), device.console()
    assert device.wait_for("coproc: link: in sync"), device.console()
    assert device.wait_for("coproc: link: firmware ready: Input"), device.console()
    assert "Failed to sync" not in device.console()
    assert (device.data_dir / "coproc" / "tls" / "device_cert.der").exists()


def test_a_key_sent_with_ctl_appears_as_input_events(device):
    assert device.wait_for("coproc: link: firmware ready: Input"), device.console()
    result = device.ctl_result("key", "ok", "short")
    assert result.returncode == 0, result.stderr
    for event in ("InputKeyOk InputTypePress", "InputKeyOk InputTypeShort", "InputKeyOk InputTypeRelease"):
        assert device.wait_for(event, timeout=10), device.console()

    result = device.ctl_result("switch", "apps")
    assert result.returncode == 0, result.stderr
    assert device.wait_for("InputKeyApps InputTypePress", timeout=10), device.console()

    result = device.ctl_result("encoder", "-1")
    assert result.returncode == 0, result.stderr
    assert device.wait_for("InputKeyDown InputTypePress", timeout=10), device.console()


def test_bad_key_commands_are_refused_with_their_usage(device):
    assert device.wait_for("coproc: link: firmware ready: Input"), device.console()
    result = device.ctl_result("key", "ok", "twice")
    assert result.returncode == 1
    assert "usage: key ok|back|start" in result.stderr
    status = device.ctl_result("coproc", "status")
    assert status.returncode == 0, status.stderr
    assert "link: linked" in status.stdout


def test_a_slow_simulator_start_still_synchronises_and_a_silent_coprocessor_fails_the_link(firmware, data_dir, tmp_path, monkeypatch):
    """A loaded host may take longer to start the co-processor's program than the link's 2000 ms
    from the reset to the presence: the firmware boots only once the program is set up, so the
    link comes up, also with the presence itself a second late ("fault late", kept for the next
    start). A co-processor that really stays silent ("fault silent") fails the synchronisation,
    and the supervisor shows the link error without rebooting."""

    def boot_until(*lines):
        device = Device(firmware, data_dir, "--for", "60", wait_timeout=30)
        try:
            for line in lines:
                assert device.wait_for(line), device.console()
            return device
        except BaseException:
            device.stop()
            raise

    # A card already laid out: the next boot resets the co-processor at once, without the first
    # boot's copy of the assets before it.
    device = boot_until("[Intercom] \x1b[0mIn sync with the other side")
    try:
        assert "1000 ms late" in device.ctl("coproc", "fault", "late", "1000")
    finally:
        device.stop()

    program = os.path.join(os.path.dirname(firmware), "tavrik-coproc")
    slow = tmp_path / "slow-coproc"
    slow.write_text(f'#!/bin/sh\nsleep 3\nexec "{program}" "$@"\n')
    slow.chmod(0o755)
    monkeypatch.setenv("TAVRIK_COPROC", str(slow))
    device = boot_until("[Intercom] \x1b[0mIn sync with the other side")
    try:
        assert "No presence signal" not in device.console()
        assert "stays silent" in device.ctl("coproc", "fault", "silent")
    finally:
        device.stop()

    monkeypatch.delenv("TAVRIK_COPROC")
    device = boot_until("[IntercomSync] \x1b[0mNo presence signal from the other side", "Intercom error received: 0x2",
                        "Taking the link up again in 1 s")
    try:
        device.ctl("screenshot", str(tmp_path))
        for screen in ("front.png", "back.png"):
            _, _, _, rows = read_png(tmp_path / screen)
            assert any(any(row) for row in rows), screen
        assert device.process.poll() is None, "the device is still running"
    finally:
        device.stop()
    assert "Rebooting..." not in device.console()
