"""The cloud link against a real broker: mosquitto on loopback with TLS 1.3 and client
certificates, the device signing its handshake with the key that stays in the co-processor's key
store, and a cloud service played by paho-mqtt. The link flow (PIN, token, unlink by the cloud), a
missing CA bundle, a broker restart and a broker that stops answering (a half-open connection)."""
import json
import re

import pytest

from cloud import Broker, Cloud, device_authority, device_serial, free_port, join_wifi, put_ca_bundle
from conftest import Device, wait_for

TOKEN = "tok-3f9a1c77e2b84d10aa55-secret"
PIN = "7315"
WIFI_SECRET = "cloud-link-pass-1"
PING_S = 3


@pytest.fixture(scope="module")
def rig(tmp_path_factory, firmware):
    tls_port = free_port()
    device = Device(firmware, tmp_path_factory.mktemp("cloud"), "--cloud", f"mqtts://localhost:{tls_port}",
                    "--cloud-ping", str(PING_S), wait_timeout=60)
    assert device.wait_for("Startup complete", timeout=60), device.console()[-3000:]
    device.port = int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", device.console()).group(1))
    broker = Broker([device_authority(device.data_dir)], tls_port=tls_port)
    cloud = Cloud(broker)
    yield device, broker, cloud
    cloud.close()
    device.stop()
    broker.close()
    console = device.console()
    for secret in (TOKEN, PIN, WIFI_SECRET):
        assert secret not in console


def logins(broker):
    """(client id, serial) of every login the broker recorded, in order."""
    return re.findall(r"as (\S+) \(p5, c1, k0, u'DareVur device ([0-9a-f]{24})'\)", broker.log())


def test_connects_once_the_ca_bundle_is_there(rig):
    device, broker, cloud = rig
    join_wifi(device, device.port, WIFI_SECRET)
    # Without the bundle no attempt gets through, the plain ones neither; the attempts go on.
    assert device.wait_for("CA bundle file error", timeout=30), device.console()[-3000:]
    put_ca_bundle(device, broker.ca_pem)
    assert device.wait_for("MQTT Connected", timeout=60), device.console()[-3000:]
    serial = device_serial(broker)
    client_id, login_serial = logins(broker)[-1]
    assert re.fullmatch(r"darevur-[0-9a-f]{16}", client_id) and login_serial == serial
    # Not linked: only the device's own topics.
    for topic in ("link/otp", "link/token"):
        assert broker.wait_log(f"{client_id} 2 devices/{serial}/down/v1/{topic}"), broker.log()[-3000:]
    assert "sessions/" not in broker.log()


def test_link_by_pin_and_token_then_unlink_by_the_cloud(rig):
    device, broker, cloud = rig
    serial = device_serial(broker)
    first_id = logins(broker)[-1][0]
    down = f"devices/{serial}/down/v1/"

    cloud.publish(down + "link/otp", json.dumps({"code": PIN, "expires_at": 1900000000}), qos=2)
    assert device.wait_for("Link PIN received"), device.console()[-3000:]

    # A token without the e-mail is no link.
    cloud.publish(down + "link/token", json.dumps({"session_id": "s-77", "token": TOKEN, "user_id": "u-1"}), qos=2)
    cloud.publish(down + "link/token", json.dumps({"session_id": "s-77", "token": TOKEN, "user_id": "u-1",
                                                   "email": "owner@example.com"}), qos=2)
    assert device.wait_for("Link done!"), device.console()[-3000:]
    assert device.console().count("Link done!") == 1
    assert broker.wait_log(f"{first_id} 1 sessions/s-77/down/v1/gone"), broker.log()[-3000:]
    assert len(logins(broker)) >= 2 and logins(broker)[-1][0] == first_id

    cloud.publish("sessions/s-77/down/v1/gone", "{}", qos=1)
    assert device.wait_for("Received unlink message from cloud"), device.console()[-3000:]
    # Unlinked: a new client id, the device's own topics again.
    assert broker.wait_log(f"2 devices/{serial}/down/v1/link/token", since=broker.log().rfind("sessions/s-77"))
    new_id = logins(broker)[-1][0]
    assert new_id != first_id and re.fullmatch(r"darevur-[0-9a-f]{16}", new_id)


def test_broker_restart_and_a_broker_that_stops_answering(rig):
    device, broker, cloud = rig
    connected = device.console().count("MQTT Connected")
    broker.stop()
    assert device.wait_for("MQTT Connection closed"), device.console()[-3000:]
    broker.start()
    assert wait_count(device, "MQTT Connected", connected + 1, 60), device.console()[-3000:]

    # Half-open: the broker keeps the socket but answers nothing; the unanswered ping shows it.
    broker.pause()
    try:
        assert device.wait_for("MQTT no PINGRESP within", timeout=4 * PING_S + 10), device.console()[-3000:]
    finally:
        broker.resume()
    assert wait_count(device, "MQTT Connected", connected + 2, 60), device.console()[-3000:]
    assert wait_for(lambda: cloud.connected, 30)


def wait_count(device, text, count, timeout):
    return wait_for(lambda: device.console().count(text) >= count, timeout)
