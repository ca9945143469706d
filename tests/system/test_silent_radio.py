"""Six requests at once to each radio gone silent (Wi-Fi, Bluetooth LE, Matter): once the first has
timed out the radio is known to be silent, so none of them waits longer than one time-out of its
radio, and each answer says what the radio did; the one beyond the waiting places is refused at
once. Then a Wi-Fi join the silent radio never answers: no "Already connected" for a link that does
not exist, and the state true within a second of the radio answering again."""
import json
import re
import subprocess
import threading
import time

import pytest

from conftest import Device, wait_for

# The curl process's own start and a busy machine.
SLACK_S = 1.5
NOT_ANSWERING = "not answering: the radio did not answer its last request"


@pytest.fixture(scope="module")
def device(tmp_path_factory, firmware):
    d = Device(firmware, tmp_path_factory.mktemp("silent_radio"), wait_timeout=60)
    assert d.wait_for("Web server on 127.0.0.1:"), d.console()[-3000:]
    assert d.wait_for("Startup complete"), d.console()[-3000:]
    d.port = int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", d.console()).group(1))
    d.ctl("wifi", "ap", "office", "open", "rssi", "-50")
    # Every radio up (its start answered) before any is made silent.
    assert wait_for(lambda: api(d, "/api/wifi/status")[1].get("state") == "disconnected", 30), api(d, "/api/wifi/status")
    assert wait_for(lambda: api(d, "/api/ble/status")[0] == 200, 30), api(d, "/api/ble/status")
    assert wait_for(lambda: api(d, "/api/smart_home/switch")[0] == 200, 30), api(d, "/api/smart_home/switch")
    yield d
    d.stop()


def api(device, path, method="GET", body=None):
    """(status, the body as JSON or text, seconds)."""
    args = ["curl", "-s", "-m", "60", "-X", method, "-w", "\n%{http_code}"]
    if body is not None:
        args += ["--data-binary", body]
    start = time.monotonic()
    result = subprocess.run(args + [f"http://127.0.0.1:{device.port}{path}"], capture_output=True, timeout=70)
    elapsed = time.monotonic() - start
    text, _, code = result.stdout.decode().rpartition("\n")
    try:
        return int(code or 0), json.loads(text), elapsed
    except ValueError:
        return int(code or 0), text, elapsed


def six_at_once(device, path, method, body):
    answers = [None] * 6

    def ask(i):
        answers[i] = api(device, path, method, body)

    threads = [threading.Thread(target=ask, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return answers


# The radio, its console word, a request that needs it, its time-out, what the one that times
# out is answered, what those beyond the places are answered, and how many the places take (the
# one under way among them for Bluetooth LE).
RADIOS = [
    ("Wi-Fi", "wifi", "/api/wifi/networks", "GET", None, 10.0,
     (400, {"error": "Command timed out"}), (503, {"error": "Too many Wi-Fi requests waiting"}), 5),
    ("Bluetooth LE", "ble", "/api/ble/status", "GET", None, 5.0,
     (400, {"error": "Bad Request"}), (503, {"error": "Too many Bluetooth LE requests waiting"}), 4),
    ("smart home", "matter", "/api/smart_home/switch", "POST", json.dumps({"startup": "on"}), 5.0,
     (503, {"error": "Smart home request sent, not confirmed"}), (503, {"error": "Too many smart home requests waiting"}), 5),
]


def test_six_requests_to_each_silent_radio_wait_one_time_out_at_most(device):
    results = {}

    def radio(row):
        name, word, path, method, body = row[:5]
        device.ctl(word, "mute", "on")
        try:
            results[name] = six_at_once(device, path, method, body)
        finally:
            device.ctl(word, "mute", "off")

    threads = [threading.Thread(target=radio, args=(row,)) for row in RADIOS]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    report = "\n".join(f"{name}: " + ", ".join(f"{code} {elapsed:.1f} s" for code, _, elapsed in results[name])
                       for name, *_ in RADIOS)
    print("\n" + report)
    for name, _, _, _, _, bound, timed_out, refused, places in RADIOS:
        answers = results[name]
        assert all(elapsed <= bound + SLACK_S for _, _, elapsed in answers), (name, report)
        said = [(code, text) for code, text, _ in answers]
        assert said.count(timed_out) == 1, (name, said)
        assert said.count(refused) == 6 - places, (name, said)
        detail = {"error": "Smart home unavailable" if name == "smart home" else "Radio not ready", "detail": NOT_ANSWERING}
        assert said.count((503, detail)) == places - 1, (name, said)
        assert all(elapsed <= SLACK_S for code, text, elapsed in answers if (code, text) == refused), (name, report)


def test_a_join_the_silent_radio_never_answers_leaves_no_link_said_to_exist(device):
    join = json.dumps({"ssid": "office", "password": "", "security": "Open", "ip_config": {"ip_method": "dhcp"}})
    device.ctl("wifi", "mute", "on")
    try:
        code, text, elapsed = api(device, "/api/wifi/connect", "POST", join)
        assert (code, text) == (400, {"error": "Command timed out"}), (code, text)
        assert elapsed <= 20.0 + SLACK_S, elapsed
        assert api(device, "/api/wifi/status")[1]["state"] == "disconnecting"
        code, text, _ = api(device, "/api/wifi/connect", "POST", join)
        assert code == 503 and text.get("error") == "Radio not ready" and text.get("detail", "").startswith(
            ("not answering", "busy")), (code, text)
        assert "joined: none" in device.ctl("wifi")
    finally:
        device.ctl("wifi", "mute", "off")
    unmuted = time.monotonic()
    assert wait_for(lambda: api(device, "/api/wifi/status")[1]["state"] == "disconnected", 5), api(device, "/api/wifi/status")
    assert time.monotonic() - unmuted <= 1.0 + SLACK_S
    code, text, _ = api(device, "/api/wifi/connect", "POST", join)
    assert (code, text) == (200, {"result": "OK"}), (code, text)
    assert api(device, "/api/wifi/status")[1]["state"] == "connected"
