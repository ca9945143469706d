"""Shared fixtures of the system tests: they boot the firmware executable as a person would."""
import os
import pathlib
import subprocess

import pytest


@pytest.fixture(scope="session")
def firmware():
    path = os.environ.get("TAVRIK_FIRMWARE")
    if not path:
        root = pathlib.Path(__file__).resolve().parents[2]
        path = str(root / "build" / "bin" / "tavrik-firmware")
    assert os.access(path, os.X_OK), f"no firmware executable at {path}"
    return path


@pytest.fixture
def data_dir(tmp_path):
    d = tmp_path / "device"
    d.mkdir()
    return d


def boot(firmware, data_dir, *args, timeout=60):
    """Runs the firmware to completion and returns (exit status, console output)."""
    result = subprocess.run(
        [firmware, "--data", str(data_dir), *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        timeout=timeout,
    )
    return result.returncode, result.stdout.decode("utf-8", "replace")
