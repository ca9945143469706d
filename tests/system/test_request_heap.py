"""What a request or an application takes from the firmware heap it gives back. Every GET route of
every API area (from the code, as the hostile-input walk finds them) is asked many times, and
every POST route once more with a body that is not JSON (its refusal path); then every
application of the loader's tables is started and stopped, twice. After each the heap in use, as
the command line's `free` reports it, comes back within 1 KiB of its figure before (in one of two
measures, each after a round that warms the path up): a handler that kept 64 bytes a request
would be 1,280 bytes over in both."""
import re

import pytest

from conftest import ROOT, Device, Heap, heap_comes_back, wait_for
from test_cli import PROMPT, tcp_session
from test_hostile_input import LAST_ROUTES, exchange, raw_request, rest_routes

REPEATS = 20
# What the desktop starts again once an application has ended, the switch being off.
HOME = "Starting Software Power Off"
SLACK = 1024
# Applications that end the device's run, its power or its boot (the radio test that leaves the
# co-processor's test firmware by a restart): not started here.
NOT_STARTED = {"Power On", "Software Power Off", "Power", "Ble PER Test"}


def loader_apps():
    """The names of the applications the loader opens, from its tables in the code."""
    text = (ROOT / "lib" / "firmware_applications_u5" / "applications.cpp").read_text()
    names = []
    for table in ("TAVRIK_APPS", "TAVRIK_SETTINGS_APPS", "TAVRIK_DEBUG_APPS"):
        rows = re.search(table + r"\[\] = \{(.*?)\n\};", text, re.S).group(1)
        names += re.findall(r"\{\w+, \"([^\"]+)\"", rows)
    return [n for n in names if n not in NOT_STARTED]


def gives_back(heap, work):
    """heap_comes_back within the slack, tried a second time when the first misses: the device's
    own work (a service's first block, a thread of its own) may land in one measure, a leak of the
    work's lands in each."""
    result = heap_comes_back(heap, work, slack=SLACK)
    return result if result[0] else heap_comes_back(heap, work, slack=SLACK)


@pytest.fixture(scope="module")
def device(tmp_path_factory, firmware):
    d = Device(firmware, tmp_path_factory.mktemp("request_heap") / "device", wait_timeout=60)
    assert d.wait_for("Startup complete"), d.console()[-3000:]
    d.leave_power_on()
    d.web = int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", d.console()).group(1))
    d.cli = int(re.search(r"Command line on 127\.0\.0\.1:(\d+)", d.console()).group(1))
    d.heap = Heap(d.cli)
    yield d
    d.heap.close()
    d.stop()


def requests():
    """(method, path, body) of each route's case, GETs first."""
    routes = [r for r in rest_routes() if not r[3] and r[0] != "nowhere"]
    cases = [("GET", route, None) for route, methods, _, _ in routes if "GET" in methods]
    cases += [("POST", route, b"not json") for route, methods, _, _ in routes
              if "POST" in methods and (route, "POST") not in LAST_ROUTES]
    return cases


@pytest.mark.parametrize("method,route,body", requests(), ids=lambda v: v if isinstance(v, str) else "")
def test_each_request_gives_the_heap_back(device, method, route, body):
    def peers():
        for _ in range(REPEATS):
            reply = exchange(device.web, raw_request(method, f"/api/{route}", device.web, body))
            assert reply, f"{method} /api/{route} had no answer"

    back, before, after = gives_back(device.heap, peers)
    assert back, f"{REPEATS} x {method} /api/{route}: the heap in use went from {before} to {after} bytes"
    assert device.process.poll() is None, device.console()[-3000:]


@pytest.mark.parametrize("app", loader_apps())
def test_each_application_gives_the_heap_back(device, app):
    connection, session = tcp_session(device.cli)
    session.until(PROMPT)

    def start_and_stop():
        began = len(device.console())
        session.run(f'loader open "{app}"'.encode())
        assert wait_for(lambda: f"Starting {app}" in device.console()[began:], 15), device.console()[began:]
        # One that takes no stop signal (the settings, and the settings menu they lead back to)
        # is left by Back, as a person leaves it.
        # One may lead to another (Matter's settings to Wi-Fi's without a network).
        for _ in range(10):
            if HOME in device.console()[began:]:
                break
            if b"App stopped successfully" not in session.run(b"loader kill"):
                device.ctl("key", "back", "short")
            wait_for(lambda: HOME in device.console()[began:], 3)
        # The desktop goes back to the switch's application.
        assert wait_for(lambda: HOME in device.console()[began:], 15), device.console()[began:]

    try:
        back, before, after = gives_back(device.heap, start_and_stop)
    finally:
        connection.close()
    assert back, f"{app} started and stopped: the heap in use went from {before} to {after} bytes"
