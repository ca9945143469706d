"""Two devices of one account keep their Mivo timers in step through the broker: the cloud (paho)
hands what one device sends on its session's "up" path to the session's "down" path, as the cloud
service does, and the other device takes the newer profile and snapshot."""
import json
import re
import subprocess
import time

import paho.mqtt.client as mqtt
import pytest

from cloud import Broker, Cloud, device_authority, device_serial, free_port, join_wifi, put_ca_bundle
from conftest import Device, wait_for

SESSION = "s-sync"
TOKEN = "tok-sync-7d1e0b9c-secret"


def api(device, path, method="GET", body=None):
    args = ["curl", "-s", "-m", "20", "-X", method, "-w", "\n%{http_code}"]
    if body is not None:
        args += ["--data-binary", body]
    result = subprocess.run(args + [f"http://127.0.0.1:{device.port}/api/{path}"], capture_output=True, text=True,
                            timeout=30)
    text, _, code = result.stdout.rpartition("\n")
    return int(code), text


class Relay:
    """The cloud's part of the sync: every Mivo document a device sends goes to every device of
    the session (its sender included, which knows it for its own)."""

    def __init__(self, broker):
        self.client = mqtt.Client(client_id="relay", protocol=mqtt.MQTTv5)
        self.client.on_connect = lambda c, *a: c.subscribe(f"sessions/{SESSION}/up/v1/mivo/#", qos=1)
        self.client.on_message = lambda c, u, m: c.publish(m.topic.replace("/up/", "/down/", 1), m.payload, qos=1)
        self.client.connect("127.0.0.1", broker.plain_port)
        self.client.loop_start()

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


@pytest.fixture(scope="module")
def rig(tmp_path_factory, firmware):
    ports = [free_port(), free_port()]
    devices = [Device(firmware, tmp_path_factory.mktemp(f"sync{i}"), "--cloud", f"mqtts://localhost:{ports[i]}",
                      wait_timeout=60) for i in range(2)]
    broker = relay = cloud = None
    try:
        for d in devices:
            assert d.wait_for("Startup complete", timeout=60), d.console()[-3000:]
            assert d.wait_for("Web server on 127.0.0.1:", timeout=60), d.console()[-3000:]
            d.port = int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", d.console()).group(1))
        broker = Broker([device_authority(d.data_dir) for d in devices], tls_ports=ports)
        cloud = Cloud(broker)
        relay = Relay(broker)
        for i, d in enumerate(devices):
            put_ca_bundle(d, broker.ca_pem)
            join_wifi(d, d.port, f"sync-pass-{i}-x")
        serials = set()
        assert wait_for(lambda: len(set(re.findall(r"u'DareVur device ([0-9a-f]{24})'", broker.log()))) == 2, 60), \
            broker.log()[-2000:] + "".join(d.console()[-2500:] for d in devices)
        serials = set(re.findall(r"u'DareVur device ([0-9a-f]{24})'", broker.log()))
        for serial in serials:
            assert wait_for(lambda: f"devices/{serial}/down/v1/link/token" in broker.log(), 30)
            cloud.publish(f"devices/{serial}/down/v1/link/token", json.dumps(
                {"session_id": SESSION, "token": TOKEN, "user_id": "u-9", "email": "team@example.com"}), qos=2)
        assert wait_for(lambda: broker.log().count(f"sessions/{SESSION}/down/v1/mivo/profiles/custom") >= 2, 60), \
            broker.log()[-3000:]
        yield devices, broker, cloud
    finally:
        for d in devices:
            d.stop()
        if relay:
            relay.close()
        if cloud:
            cloud.close()
        if broker:
            broker.close()
    for d in devices:
        assert TOKEN not in d.console()


def profile_of(device, slot):
    code, text = api(device, f"mivo/profiles/{slot}")
    assert code == 200, text
    return json.loads(text)


def test_a_newer_profile_reaches_the_other_device(rig):
    (a, b), broker, cloud = rig
    custom = profile_of(a, "custom")
    newer = dict(custom, title="Shared Focus", profile_timestamp_ms=max(custom["profile_timestamp_ms"],
                                                                        profile_of(b, "custom")["profile_timestamp_ms"]) + 1000)
    assert api(a, "mivo/profiles/custom", "PUT", json.dumps(newer, separators=(",", ":"))) == (200, '{"result":"OK"}\n')
    assert wait_for(lambda: profile_of(b, "custom")["title"] == "Shared Focus", 30), profile_of(b, "custom")
    assert profile_of(b, "custom") == profile_of(a, "custom")


def test_a_snapshot_reaches_the_other_device(rig):
    (a, b), broker, cloud = rig
    card = profile_of(a, "mivo")["id"]
    code, text = api(a, "mivo/snapshot")
    before = json.loads(text)
    snapshot = {"snapshot": {"type": "SIMPLE", "card_id": card, "is_paused": True, "time_left_ms": 600000},
                "snapshot_timestamp_ms": before["snapshot_timestamp_ms"] + 1000}
    assert api(a, "mivo/snapshot", "PUT", json.dumps(snapshot)) == (200, '{"result":"OK"}\n')

    def synced():
        code, text = api(b, "mivo/snapshot")
        return code == 200 and json.loads(text)["snapshot"]["type"] == "SIMPLE"
    assert wait_for(synced, 30), api(b, "mivo/snapshot")


def test_a_stop_reaches_the_other_device(rig):
    """A run stopped from afar on one device is over on the other too: the stop is sent on."""
    (a, b), broker, cloud = rig
    card = profile_of(a, "mivo")["id"]

    def stamp():
        """Newer than either device's snapshot and than now: a device that stamps a change of its
        own with its clock (the run it took on starting) may do so after the stamps were read."""
        stamps = [json.loads(api(d, "mivo/snapshot")[1])["snapshot_timestamp_ms"] for d in (a, b)]
        return max(stamps + [int(time.time() * 1000)]) + 1000

    def kind(device):
        code, text = api(device, "mivo/snapshot")
        return json.loads(text)["snapshot"]["type"] if code == 200 else text

    running = {"snapshot": {"type": "SIMPLE", "card_id": card, "is_paused": False, "time_left_ms": 600000},
               "snapshot_timestamp_ms": stamp()}
    assert api(a, "mivo/snapshot", "PUT", json.dumps(running)) == (200, '{"result":"OK"}\n')
    assert wait_for(lambda: kind(b) == "SIMPLE", 30), api(b, "mivo/snapshot")
    stop = {"snapshot": {"type": "NOT_STARTED"}, "snapshot_timestamp_ms": stamp()}
    assert api(a, "mivo/snapshot", "PUT", json.dumps(stop)) == (200, '{"result":"OK"}\n')
    assert wait_for(lambda: kind(b) == "NOT_STARTED", 30), api(b, "mivo/snapshot")
    assert kind(a) == "NOT_STARTED"


def test_documents_that_do_not_parse_change_nothing(rig):
    (a, b), broker, cloud = rig
    before = profile_of(b, "mivo")
    cloud.publish(f"sessions/{SESSION}/down/v1/mivo/snapshot", b"not json")
    cloud.publish(f"sessions/{SESSION}/down/v1/mivo/profiles/mivo", b"{\"title\":1}")
    assert b.wait_for("Invalid snapshot data") and b.wait_for("Invalid mivo profile data")
    assert profile_of(b, "mivo") == before
