"""The Mivo timer and input areas of the REST API as a client meets them on a booted device: curl
for the timer's snapshot and profiles and for single key toggles, python websockets for keys held
over WebSocket connections. What the input service made of an injected key is read from its log
lines ("InputKeyOk InputTypePress (7)": key, type and the press's number)."""
import asyncio
import json
import re
import subprocess

import pytest
import websockets

from conftest import Device, wait_for

EVENT = re.compile(r"\[Input\] \S*InputKey(\w+) InputType(\w+) \((\d+)\)")


@pytest.fixture(scope="module")
def device(tmp_path_factory, firmware):
    d = Device(firmware, tmp_path_factory.mktemp("remote"))
    assert d.wait_for("Web server on 127.0.0.1:", timeout=60), d.console()[-3000:]
    d.port = int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", d.console()).group(1))
    yield d
    d.stop()
    print(d.console()[-6000:])


def curl(device, path, method="GET", data=None):
    """(status, body) of one request."""
    args = ["curl", "-s", "--max-time", "10", "-o", "-", "-w", "\n%{http_code}", "-X", method]
    if data is not None:
        args += ["--data-binary", data]
    args.append(f"http://127.0.0.1:{device.port}/api/{path}")
    result = subprocess.run(args, capture_output=True, text=True, timeout=20)
    assert result.returncode == 0, (args, result.stderr)
    body, _, status = result.stdout.rpartition("\n")
    return int(status), body


def get_json(device, path):
    status, body = curl(device, path)
    assert status == 200, body
    assert not body.endswith("\n")
    return json.loads(body)


def put_json(device, path, document):
    return curl(device, path, "PUT", json.dumps(document, separators=(",", ":")))


def error_body(text):
    return '{"error":"%s"}\n' % text


def events(device, start=0):
    """(key, type, press number) of every input event logged after console offset start."""
    return [(k, t, int(n)) for k, t, n in EVENT.findall(device.console()[start:])]


def wait_events(device, start, count, timeout=30):
    wait_for(lambda: len(events(device, start)) >= count, timeout)
    return events(device, start)


def settled(device, timeout=30):
    """A console mark after which no line of an earlier press can come: every press logged so far
    has logged its Release, a press's last line (a mark taken while one has not would take its
    late lines for the next test's events)."""
    def done():
        seen = {}
        for k, t, n in events(device):
            seen.setdefault((k, n), set()).add(t)
        return all("Release" in types for types in seen.values())
    assert wait_for(done, timeout), events(device)[-10:]
    return len(device.console())


def presses(device, start, key):
    """The event types of each press of key after start, by press number."""
    by_press = {}
    for k, t, n in events(device, start):
        if k == key:
            by_press.setdefault(n, []).append(t)
    return list(by_press.values())


# --- The Mivo timer area ---------------------------------------------------------------------

CARD = "0f8fad5b-d9cb-469f-a165-70867728950e"


def profile(title, timestamp):
    return {
        "sort_order": 2, "title": title, "id": CARD,
        "timer_settings": {"type": "SIMPLE", "total_time_ms": 900000},
        "mivo_bar_settings": {"theme": "mivo", "show_work_phase_only": False, "trigger_smart_home": True},
        "profile_timestamp_ms": timestamp,
    }


def test_profiles_read_and_replaced_per_slot(device):
    mivo = get_json(device, "mivo/profiles/mivo")
    custom = get_json(device, "mivo/profiles/custom")
    assert mivo["id"] != custom["id"]
    assert set(mivo) == {"sort_order", "title", "id", "timer_settings", "mivo_bar_settings", "profile_timestamp_ms"}

    new = profile("Remote", custom["profile_timestamp_ms"] + 1)
    assert put_json(device, "mivo/profiles/custom", new) == (200, '{"result":"OK"}\n')
    assert get_json(device, "mivo/profiles/custom") == new
    assert get_json(device, "mivo/profiles/mivo") == mivo


def test_profile_save_failure_is_reported_and_saved_once_the_emmc_is_back(device):
    """With the eMMC failing, a new profile holds but its save fails: 500 with the reason, and the
    service saves it by itself once the card works again."""
    custom = get_json(device, "mivo/profiles/custom")
    new = profile("Unsaved", custom["profile_timestamp_ms"] + 1)
    device.ctl("fault", "emmc_transfer_error", "on")
    try:
        assert put_json(device, "mivo/profiles/custom", new) == (500, '{"error":"Failed to save the profile"}\n')
        assert get_json(device, "mivo/profiles/custom") == new
    finally:
        device.ctl("fault", "emmc_transfer_error", "off")
    assert device.wait_for("Saved the profiles after an earlier failure", 30), device.console()
    newer = profile("Saved", new["profile_timestamp_ms"] + 1)
    assert put_json(device, "mivo/profiles/custom", newer) == (200, '{"result":"OK"}\n')


def test_snapshot_read_at_any_longer_path_and_replaced(device):
    before = get_json(device, "mivo/snapshot")
    assert before["snapshot"]["type"] == "NOT_STARTED"
    assert get_json(device, "mivo/snapshot/anything") == before
    card = get_json(device, "mivo/profiles/mivo")["id"]
    snapshot = {
        "snapshot": {"type": "SIMPLE", "card_id": card, "is_paused": True, "time_left_ms": 600000},
        "snapshot_timestamp_ms": before["snapshot_timestamp_ms"] + 1,
    }
    assert put_json(device, "mivo/snapshot", snapshot) == (200, '{"result":"OK"}\n')
    after = get_json(device, "mivo/snapshot/x/y")
    assert after["snapshot"]["type"] == "SIMPLE"
    assert after["snapshot"]["card_id"] == card and after["snapshot"]["is_paused"] is True
    assert after["snapshot"]["time_left_ms"] == 600000


@pytest.mark.parametrize("method,path,body,status,error", [
    ("PUT", "mivo/profiles/other", json.dumps(profile("Other", 10**12)), 400, "Invalid profile slot name"),
    ("GET", "mivo/profiles/other", None, 400, "Invalid profile slot name"),
    ("GET", "mivo/profiles", None, 400, "Invalid profile slot name"),
    ("PUT", "mivo/profiles/custom/x", json.dumps(profile("Other", 10**12)), 400, "Invalid profile slot name"),
    ("PUT", "mivo/profiles/custom", "not json", 400, "Failed to parse profile"),
    ("PUT", "mivo/profiles/custom", "", 400, "Failed to parse profile"),
    ("PUT", "mivo/profiles/custom", json.dumps({**profile("Other", 10**12), "mivo_bar_settings": 5}), 400,
     "Failed to parse profile"),
    ("PUT", "mivo/snapshot", '{"snapshot":{"type":"PAUSED"},"snapshot_timestamp_ms":1}', 400,
     "Failed to parse snapshot"),
    ("PUT", "mivo/snapshot", json.dumps({"snapshot": {"type": "INFINITE", "card_id": CARD[:35], "is_paused": False},
                                         "snapshot_timestamp_ms": 10**12}), 400, "Failed to parse snapshot"),
    ("PUT", "mivo/snapshot", '{"snapshot":{"type":"NOT_STARTED"}', 400, "Failed to parse snapshot"),
    ("POST", "mivo/snapshot", "{}", 405, "Method Not Allowed"),
    ("DELETE", "mivo/profiles/mivo", None, 405, "Method Not Allowed"),
], ids=lambda v: v if isinstance(v, str) and len(v) < 30 else "")
def test_refused_requests_change_nothing(device, method, path, body, status, error):
    snapshot = get_json(device, "mivo/snapshot")
    custom = get_json(device, "mivo/profiles/custom")
    assert curl(device, path, method, body) == (status, error_body(error))
    assert get_json(device, "mivo/snapshot") == snapshot
    assert get_json(device, "mivo/profiles/custom") == custom


# --- The input area: POST ----------------------------------------------------------------------

@pytest.mark.parametrize("query,key", [("key=s", "Start"), ("key=o", "Ok"), ("key=b", "Back"), ("key=u", "Down")])
def test_post_toggles_the_first_key_beginning_with_the_text(device, query, key):
    start = settled(device)
    assert curl(device, "input?" + query, "POST") == (200, '{"result":"OK"}\n')
    got = wait_events(device, start, 3)
    assert [(k, t) for k, t, _ in got[:3]] == [(key, "Press"), (key, "Short"), (key, "Release")], got
    assert got[0][2] == got[1][2] == got[2][2]


@pytest.mark.parametrize("path,method,status,error", [
    ("input", "POST", 400, "Bad Request"),
    ("input?key=", "POST", 400, "Bad Request"),
    ("input?key=x", "POST", 400, "Bad Request"),
    ("input?name=ok", "POST", 400, "Bad Request"),
    ("input?key=settingsxx", "POST", 400, "Bad Request"),
    ("input?key=ok", "GET", 405, "Method Not Allowed"),
])
def test_post_refusals_inject_nothing(device, path, method, status, error):
    start = settled(device)
    assert curl(device, path, method) == (status, error_body(error))
    # A toggle after the refusal is the first thing the service logs.
    assert curl(device, "input?key=back", "POST")[0] == 200
    got = wait_events(device, start, 1)
    assert got[0][:2] == ("Back", "Press"), got


# --- The input area: WebSocket -----------------------------------------------------------------

def ws_url(device):
    return f"ws://127.0.0.1:{device.port}/api/input"


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 60))


async def wait_console(device, predicate, timeout=30):
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while loop.time() < deadline and not predicate():
        await asyncio.sleep(0.05)
    return predicate()


def test_held_key_is_pressed_once_repeats_and_is_released(device):
    start = settled(device)

    async def client():
        async with websockets.connect(ws_url(device)) as ws:
            await ws.send('{"ok":1}')
            await ws.send('{"ok":1}')
            # Held until the service has reported it long-pressed and repeating.
            assert await wait_console(device, lambda: presses(device, start, "Ok") and
                                      "Repeat" in presses(device, start, "Ok")[0])
            await ws.send('{"ok":0}')
            assert await wait_console(device, lambda: "Release" in presses(device, start, "Ok")[0])
            await ws.send('{"ok":0}')
            await ws.send('{"back":1}')
            assert await wait_console(device, lambda: presses(device, start, "Back"))

    run(client())
    ok = presses(device, start, "Ok")
    assert len(ok) == 1, ok
    assert ok[0][:3] == ["Press", "Long", "Repeat"] and ok[0][-1] == "Release" and "Short" not in ok[0], ok


def test_two_clients_share_the_key_states(device):
    start = settled(device)

    async def clients():
        async with websockets.connect(ws_url(device)) as first, websockets.connect(ws_url(device)) as second:
            await first.send('{"start":1}')
            assert await wait_console(device, lambda: presses(device, start, "Start"))
            # Pressed already, whoever asks.
            await second.send('{"start":1}')
            await second.send('{"start":0}')
            assert await wait_console(device, lambda: "Release" in presses(device, start, "Start")[0])
            await first.send('{"start":0}')
            await first.send('{"up":1}')
            assert await wait_console(device, lambda: presses(device, start, "Down"))
            await first.send('{"up":0}')
            assert await wait_console(device, lambda: "Release" in presses(device, start, "Down")[0])

    run(clients())
    assert len(presses(device, start, "Start")) == 1
    assert len(presses(device, start, "Down")) == 1


def test_closing_a_client_releases_what_is_held(device):
    start = settled(device)

    async def holder():
        async with websockets.connect(ws_url(device)) as ws:
            await ws.send('{"start":1,"back":1}')
            assert await wait_console(device, lambda: presses(device, start, "Start") and presses(device, start, "Back"))

    run(holder())
    assert wait_for(lambda: all(p and p[0][-1] == "Release" for p in
                                (presses(device, start, "Start"), presses(device, start, "Back"))), 30), \
        events(device, start)
    assert wait_for(lambda: "[HttpInput] " in device.console()[start:] and "WS close" in device.console()[start:], 10), \
        device.console()[start:]

    # The marks were cleared: a new client presses again.
    later = settled(device)

    async def again():
        async with websockets.connect(ws_url(device)) as ws:
            await ws.send('{"start":1}')
            assert await wait_console(device, lambda: presses(device, later, "Start"))

    run(again())
    assert wait_for(lambda: presses(device, later, "Start")[0][-1] == "Release", 30)


@pytest.mark.parametrize("message", ["not json", "", '{"ok":1', "{" + " " * 2000 + "}"])
def test_a_message_that_is_not_json_closes_the_connection(device, message):
    start = settled(device)

    async def client():
        async with websockets.connect(ws_url(device)) as ws:
            await ws.send('{"back":1}')
            await ws.send(message)
            with pytest.raises(websockets.ConnectionClosed):
                await asyncio.wait_for(ws.recv(), 20)

    run(client())
    # Closing released the key the client held.
    assert wait_for(lambda: presses(device, start, "Back") and presses(device, start, "Back")[0][-1] == "Release", 30)
