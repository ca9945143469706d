"""The device in a newcomer's hands, README in hand: what the help and the README say is what the
device takes, and using it as a person would logs no error."""
import json
import re
import subprocess

import pytest

from conftest import ROOT, Device, wait_for


@pytest.fixture(scope="module")
def device(firmware, tmp_path_factory):
    data_dir = tmp_path_factory.mktemp("first_use") / "device"
    data_dir.mkdir()
    d = Device(firmware, str(data_dir))
    yield d
    d.stop()


def test_the_help_names_every_option_of_the_firmware(firmware):
    own = subprocess.run([firmware, "--help"], capture_output=True, text=True, timeout=10)
    assert own.returncode == 0, own.stderr
    options = set(re.findall(r"--[a-z][a-z-]*", own.stdout)) - {"--help"}
    assert {"--data", "--for", "--virtual", "--cloud", "--cloud-ping"} <= options, own.stdout
    helped = subprocess.run([str(ROOT / "tavrik"), "--help"], capture_output=True, text=True, timeout=10).stdout
    assert not {o for o in options if not re.search(rf"{o}\b(?!-)", helped)}, helped


def test_a_healthy_boot_a_timer_start_and_a_new_name_log_no_error(device):
    device.leave_power_on("mivo", started="Starting Mivo")
    for _ in range(4):
        device.ctl("key", "start", "short")
        if device.wait_for("State change: Idle -> Work", timeout=10):
            break
    assert "State change: Idle -> Work" in device.console(), device.console()
    port = re.search(r"Web server on 127\.0\.0\.1:(\d+)", device.console()).group(1)
    url = f"http://127.0.0.1:{port}/api/name"
    renamed = subprocess.run(["curl", "-s", "-m", "20", "-X", "POST", "-d", '{"name":"Desk of Ada"}', url],
                             capture_output=True, text=True, timeout=30)
    assert renamed.stdout == '{"result":"OK"}\n', renamed
    name = subprocess.run(["curl", "-s", "-m", "20", url], capture_output=True, text=True, timeout=30).stdout
    assert json.loads(name)["name"] == "Desk of Ada"
    # The services send their changes on to the cloud after answering: give those their moment.
    wait_for(lambda: "[E][" in device.console(), 2)
    errors = [line for line in device.console().splitlines() if "[E][" in line]
    assert not errors, "\n".join(errors)


def test_every_control_word_in_the_readme_is_one_the_device_takes(device):
    readme = (ROOT / "README.md").read_text()
    words = set(re.findall(r"\./tavrik ctl (?:\.device|DIR) ([a-z][a-z_-]*)(?: ([a-z][a-z_-]*))?", readme))
    assert len(words) > 20, words
    taken = {"help"} | {line.split()[0] for line in device.ctl("help").splitlines() if line.strip()}
    coproc = device.ctl("coproc", "help")
    unknown = sorted(f"{first} {second}".strip() for first, second in words
                     if first not in taken or (first == "coproc" and second and second not in coproc))
    assert not unknown, unknown
