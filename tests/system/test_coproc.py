"""The co-processor beside the firmware: the link comes up at boot, and keys pressed through
./tavrik ctl reach the device as input events."""
import pytest

from conftest import Device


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
