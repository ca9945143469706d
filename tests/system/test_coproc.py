"""The co-processor beside the firmware: the link comes up at boot, and keys pressed through
./tavrik ctl reach the device as input events."""
import pathlib
import subprocess
import threading
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CTL = ROOT / "tools" / "tavrik-ctl"


class Device:
    def __init__(self, firmware, data_dir, *args):
        self.data_dir = data_dir
        self.process = subprocess.Popen(
            [firmware, "--data", str(data_dir), *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT
        )
        self.output = ""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for chunk in iter(lambda: self.process.stdout.read1(4096), b""):
            with self.lock:
                self.output += chunk.decode("utf-8", "replace")

    def console(self):
        with self.lock:
            return self.output

    def wait_for(self, text, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.console():
                return True
            if self.process.poll() is not None and text not in self.console():
                break
            time.sleep(0.05)
        return text in self.console()

    def ctl(self, *words):
        return subprocess.run(
            ["/usr/bin/python3", str(CTL), str(self.data_dir), *words], capture_output=True, text=True, timeout=10
        )

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
        self.reader.join(timeout=5)


@pytest.fixture
def device(firmware, data_dir):
    d = Device(firmware, data_dir, "--for", "60")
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
    result = device.ctl("key", "ok", "short")
    assert result.returncode == 0, result.stderr
    for event in ("InputKeyOk InputTypePress", "InputKeyOk InputTypeShort", "InputKeyOk InputTypeRelease"):
        assert device.wait_for(event, timeout=10), device.console()

    result = device.ctl("switch", "apps")
    assert result.returncode == 0, result.stderr
    assert device.wait_for("InputKeyApps InputTypePress", timeout=10), device.console()

    result = device.ctl("encoder", "-1")
    assert result.returncode == 0, result.stderr
    assert device.wait_for("InputKeyDown InputTypePress", timeout=10), device.console()


def test_bad_key_commands_are_refused_with_their_usage(device):
    assert device.wait_for("coproc: link: firmware ready: Input"), device.console()
    result = device.ctl("key", "ok", "twice")
    assert result.returncode == 1
    assert "usage: key ok|back|start" in result.stderr
    status = device.ctl("coproc", "status")
    assert status.returncode == 0, status.stderr
    assert "link: linked" in status.stdout
