"""The cloud link against a real broker: mosquitto on loopback with TLS 1.3 and client
certificates, the device signing its handshake with the key that stays in the co-processor's key
store, and a cloud service played by paho-mqtt. The link flow (PIN, token, unlink by the cloud), a
missing CA bundle, a broker restart and a broker that stops answering (a half-open connection),
each reconnect started by the timer, the tunnel with what it refuses, and a message larger than
the device takes."""
import contextlib
import datetime
import json
import queue
import re
import select
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

from cloud import Broker, Cloud, device_authority, device_serial, free_port, join_wifi, put_ca_bundle
from conftest import ROOT, Device, Heap, heap_comes_back, wait_for

TOKEN = "tok-3f9a1c77e2b84d10aa55-secret"
PIN = "Q7Z4"
WIFI_SECRET = "cloud-link-pass-1"
PING_S = 3


@pytest.fixture(scope="module")
def rig(tmp_path_factory, firmware):
    tls_port = free_port()
    device = Device(firmware, tmp_path_factory.mktemp("cloud"), "--cloud", f"mqtts://localhost:{tls_port}",
                    "--cloud-ping", str(PING_S), wait_timeout=60)
    assert device.wait_for("Startup complete", timeout=60), device.console()[-3000:]
    assert device.wait_for("Web server on 127.0.0.1:", timeout=60), device.console()[-3000:]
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


def curl(device, path, method="GET"):
    result = subprocess.run(["curl", "-s", "-m", "30", "-X", method, "-w", "\n%{http_code}",
                             f"http://127.0.0.1:{device.port}/api/account{path}"], capture_output=True, timeout=40)
    text, _, code = result.stdout.decode().rpartition("\n")
    return int(code), text


def answer_link_requests(cloud, serial, pin, count=1):
    """The cloud's side of a PIN request: each "link/request" gets a PIN on "link/otp"."""
    def run():
        for _ in range(count):
            cloud.expect(f"devices/{serial}/up/v1/link/request", timeout=30)
            cloud.publish(f"devices/{serial}/down/v1/link/otp", json.dumps({"code": pin, "expires_at": 1900000000}),
                          qos=2)
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def logins(broker):
    """(client id, serial) of every login the broker recorded, in order."""
    return re.findall(r"as (\S+) \(p5, c1, k0, u'DareVur device ([0-9a-f]{24})'\)", broker.log())


def test_connects_once_the_ca_bundle_is_there(rig):
    device, broker, cloud = rig
    assert curl(device, "/status") == (200, '{"status":"disconnected"}\n')
    assert curl(device, "/link", "POST") == (400, '{"error":"Not connected"}\n')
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
    assert curl(device, "/status") == (200, '{"status":"connected"}\n')
    assert curl(device, "/info") == (200, '{"linked":false}\n')


def test_link_by_pin_and_token_then_unlink_by_the_cloud(rig):
    device, broker, cloud = rig
    serial = device_serial(broker)
    first_id = logins(broker)[-1][0]
    down = f"devices/{serial}/down/v1/"

    # A cloud that does not answer: the request gives up after 3 s.
    cloud.drain()
    assert curl(device, "/link", "POST") == (500, '{"error":"PIN request timeout"}\n')
    cloud.expect(f"devices/{serial}/up/v1/link/request")
    answering = answer_link_requests(cloud, serial, PIN)
    code, text = curl(device, "/link", "POST")
    answering.join()
    assert (code, json.loads(text)) == (200, {"code": PIN, "expires_at": 1900000000}), text
    assert device.wait_for("Link PIN received"), device.console()[-3000:]

    # A token without the e-mail is no link.
    cloud.publish(down + "link/token", json.dumps({"session_id": "s-77", "token": TOKEN, "user_id": "u-1"}), qos=2)
    assert curl(device, "/info") == (200, '{"linked":false}\n')
    cloud.publish(down + "link/token", json.dumps({"session_id": "s-77", "token": TOKEN, "user_id": "u-1",
                                                   "email": 'o"wner@example.com'}), qos=2)
    assert device.wait_for("Link done!"), device.console()[-3000:]
    assert device.console().count("Link done!") == 1
    assert broker.wait_log(f"{first_id} 1 sessions/s-77/down/v1/gone"), broker.log()[-3000:]
    assert len(logins(broker)) >= 2 and logins(broker)[-1][0] == first_id
    code, text = curl(device, "/info")
    assert (code, json.loads(text)) == (200, {"linked": True, "id": "s-77", "email": 'o"wner@example.com',
                                              "user_id": "u-1"}), text
    assert curl(device, "/link", "POST") == (400, '{"error":"Already linked"}\n')

    cloud.publish("sessions/s-77/down/v1/gone", "{}", qos=1)
    assert device.wait_for("Received unlink message from cloud"), device.console()[-3000:]
    # Unlinked: a new client id, the device's own topics again.
    assert broker.wait_log(f"2 devices/{serial}/down/v1/link/token", since=broker.log().rfind("sessions/s-77"))
    new_id = logins(broker)[-1][0]
    assert new_id != first_id and re.fullmatch(r"darevur-[0-9a-f]{16}", new_id)


@contextlib.contextmanager
def debug_log(device):
    """The log at debug level while the block runs, as "log debug" on the command line sets it
    (what the session is sent of the log is read and dropped)."""
    from test_cli import PROMPT, tcp_session

    port = int(re.search(r"Command line on 127\.0\.0\.1:(\d+)", device.console()).group(1))
    connection, session = tcp_session(port)
    session.until(PROMPT)
    session.write(b"log debug\r")
    session.until(b"Press CTRL+C to stop...")
    stop = threading.Event()

    def drain():
        while not stop.is_set():
            if select.select([connection], [], [], 0.2)[0] and not connection.recv(65536):
                break

    reader = threading.Thread(target=drain, daemon=True)
    reader.start()
    try:
        yield
    finally:
        stop.set()
        reader.join(timeout=5)
        connection.sendall(b"\x03")
        connection.close()


def test_broker_restart_and_a_broker_that_stops_answering(rig):
    device, broker, cloud = rig
    connected = device.console().count("MQTT Connected")
    # At debug level "Connecting to ..." takes the console a few milliseconds: the reconnect
    # timer's attempt starts well after the time its poll pass began with.
    with debug_log(device):
        broker.stop()
        assert device.wait_for("MQTT Connection closed"), device.console()[-3000:]
        broker.start()
        # The timer's first try after the broker is back gets through (the first wait is 2 s and
        # an eighth).
        assert wait_count(device, "MQTT Connected", connected + 1, 15), device.console()[-3000:]

        # Half-open: the broker keeps the socket but answers nothing; the unanswered ping shows it.
        broker.pause()
        try:
            assert device.wait_for("MQTT no PINGRESP within", timeout=4 * PING_S + 10), device.console()[-3000:]
        finally:
            broker.resume()
        assert wait_count(device, "MQTT Connected", connected + 2, 15), device.console()[-3000:]
    assert "Broker did not accept the connection in time" not in device.console()
    assert wait_for(lambda: cloud.connected, 30)


def wait_count(device, text, count, timeout):
    return wait_for(lambda: device.console().count(text) >= count, timeout)


def test_unlink_by_the_user_and_the_broker_profiles(rig):
    device, broker, cloud = rig
    serial = device_serial(broker)
    # Link again, then the user unlinks: the cloud hears of it on the session's path.
    cloud.publish(f"devices/{serial}/down/v1/link/token", json.dumps(
        {"session_id": "s-78", "token": TOKEN, "user_id": "u-1", "email": "owner@example.com"}), qos=2)
    assert broker.wait_log("1 sessions/s-78/down/v1/gone"), broker.log()[-3000:]
    linked_id = logins(broker)[-1][0]
    cloud.drain()
    assert curl(device, "", "DELETE") == (200, '{"result":"OK"}\n')
    assert cloud.expect("sessions/s-78/up/v1/unlink").payload == b"{}"
    assert curl(device, "/info") == (200, '{"linked":false}\n')
    assert curl(device, "", "GET") == (405, '{"error":"Method Not Allowed"}\n')
    # Not connected at all, an unlink still gives a new client id.
    assert wait_for(lambda: logins(broker)[-1][0] != linked_id, 30)

    assert curl(device, "/profile") == (200, '{"profile":"dev"}\n')
    for query in ("", "?profile=", "?profile=x", "?profile=custom", "?profile=custom&custom_url=http://h"):
        assert curl(device, "/profile" + query, "POST")[0] == 400, query
    assert curl(device, "/profile") == (200, '{"profile":"dev"}\n')
    # A custom mqtt:// broker is reached without TLS: here the broker's plain listener.
    before = len(logins(broker))
    on_plain = f"on port {broker.plain_port}."
    plain_before = broker.log().count(on_plain)
    plain = f"mqtt://127.0.0.1:{broker.plain_port}"
    assert curl(device, f"/profile?profile=c&custom_url={plain}", "POST") == (200, '{"result":"OK"}\n')
    assert json.loads(curl(device, "/profile")[1]) == {"profile": "custom", "custom_url": plain}
    assert wait_for(lambda: len(logins(broker)) > before, 30)
    assert broker.log().count(on_plain) > plain_before
    assert curl(device, "/profile?profile=p", "POST") == (200, '{"result":"OK"}\n')
    assert curl(device, "/profile") == (200, '{"profile":"prod"}\n')
    assert wait_for(lambda: len(logins(broker)) > before + 1, 30)
    assert curl(device, "/profile?profile=dev", "POST") == (200, '{"result":"OK"}\n')
    assert wait_for(lambda: len(logins(broker)) > before + 2, 30)


def link(broker, cloud, session, wait_topic="gone", device=None):
    serial = device_serial(broker)
    # The device's latest login has subscribed to the token.
    assert wait_for(lambda: broker.log().rfind(f"devices/{serial}/down/v1/link/token") >
                    broker.log().rfind("New client connected from"), 30), broker.log()[-3000:]
    since = len(broker.log())
    cloud.publish(f"devices/{serial}/down/v1/link/token", json.dumps(
        {"session_id": session, "token": TOKEN, "user_id": "u-1", "email": "owner@example.com"}), qos=2)
    assert broker.wait_log(f"sessions/{session}/down/v1/{wait_topic}", since=since), \
        broker.log()[since:since + 3000] + (device.console()[-4000:] if device else "")


def tunnel(cloud, session, request, correlation, response_topic=True, timeout=10):
    """Sends a raw HTTP request through the tunnel; the raw response, or None when none came."""
    reply = f"sessions/{session}/up/v1/http-response/{correlation}"
    cloud.publish(f"sessions/{session}/down/v1/http-request", request, qos=2,
                  response_topic=reply if response_topic else None, correlation=correlation.encode())
    try:
        message = cloud.expect(reply, timeout=timeout)
    except AssertionError:
        return None
    assert message.properties.CorrelationData == correlation.encode()
    return message.payload


def test_http_requests_through_the_tunnel(rig):
    device, broker, cloud = rig
    link(broker, cloud, "s-79", "http-request", device)
    cloud.drain()
    answer = tunnel(cloud, "s-79", b"GET /api/name HTTP/1.1\r\n\r\n", "c-1")
    assert answer is not None and answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer
    assert json.loads(answer.split(b"\r\n\r\n", 1)[1]) == {"name": "MIVO Bar"}
    refused = b"HTTP/1.1 422 Unprocessable Entity\r\n\r\n"
    for i, request in enumerate([
            b"POST /api/update/ HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
            b"GET /api/ HTTP/1.1\r\n\r\n",
            b"GET /index.html HTTP/1.1\r\n\r\n",
            b"GET /api/status/ws HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\nUpgrade: websocket\r\n"
            b"Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
            b"not http at all",
            # A second request behind the first would reach the server unchecked.
            b"GET /api/name HTTP/1.1\r\n\r\nPOST /api/update HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd",
            b"GET /api/name HTTP/1.1\r\nContent-Length: 0\r\n\r\n"
            b"POST /api/update HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd",
            b"POST /api/name HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n"]):
        assert tunnel(cloud, "s-79", request, f"bad-{i}") == refused, request
    # Without a response topic the request is carried out, and nothing comes back.
    body = json.dumps({"name": "Tunnel Bar"}).encode()
    rename = b"POST /api/name HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(body) + body
    assert tunnel(cloud, "s-79", rename, "quiet", response_topic=False, timeout=3) is None
    answer = tunnel(cloud, "s-79", b"GET /api/name HTTP/1.1\r\n\r\n", "c-2")
    assert json.loads(answer.split(b"\r\n\r\n", 1)[1]) == {"name": "Tunnel Bar"}
    # A message larger than the device takes (the CONNECT says how large) does not cost the link.
    closed = device.console().count("MQTT Connection closed")
    cloud.publish("sessions/s-79/down/v1/http-request", b"x" * (2 * 1024 * 1024), qos=1,
                  response_topic="sessions/s-79/up/v1/http-response/big", correlation=b"big")
    answer = tunnel(cloud, "s-79", b"GET /api/name HTTP/1.1\r\n\r\n", "c-after-big")
    assert answer is not None and answer.startswith(b"HTTP/1.1 200 OK\r\n"), device.console()[-3000:]
    assert device.console().count("MQTT Connection closed") == closed
    # The account can do what a local client can, the unlink included.
    unlink_through_the_tunnel(device, cloud, "s-79")


def test_a_moment_outside_the_clock_through_the_tunnel_is_refused(rig):
    """The cloud reaches the clock's setter as a local client does: a moment the clock cannot
    hold is a 400 and the clock keeps its time."""
    from test_time import OUTSIDE_THE_CLOCK

    device, broker, cloud = rig
    link(broker, cloud, "s-81", "http-request", device)
    cloud.drain()

    def post(moment, correlation):
        query = urllib.parse.quote(moment, safe="")
        answer = tunnel(cloud, "s-81", b"POST /api/time/timestamp?timestamp=%s HTTP/1.1\r\n\r\n" % query.encode(),
                        correlation)
        assert answer is not None, (moment, device.console()[-3000:])
        return answer

    assert post("2042-05-05T05:05:05Z", "t-set").startswith(b"HTTP/1.1 200 OK\r\n")
    for i, moment in enumerate(OUTSIDE_THE_CLOCK):
        answer = post(moment, f"t-{i}")
        assert answer.startswith(b"HTTP/1.1 400 Bad Request\r\n"), (moment, answer)
        assert json.loads(answer.split(b"\r\n\r\n", 1)[1]) == {"error": "Bad Request"}
    answer = tunnel(cloud, "s-81", b"GET /api/time HTTP/1.1\r\n\r\n", "t-now")
    assert json.loads(answer.split(b"\r\n\r\n", 1)[1])["timestamp"].startswith("2042-05-05T05:"), answer
    assert "System halted" not in device.console()
    # The clock back near the broker's certificate's days, and the link as the next test finds it.
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    assert post(now, "t-back").startswith(b"HTTP/1.1 200 OK\r\n")
    unlink_through_the_tunnel(device, cloud, "s-81")


def status_and_error(answer):
    """(status code, the JSON error body's text) of a short error reply."""
    head, _, body = answer.partition(b"\r\n\r\n")
    return int(head.split(b" ")[1]), json.loads(body)["error"]


def replies(cloud, session, prefix, count, timeout=30):
    """{correlation: payload} of the next count replies whose correlation begins with prefix."""
    got = {}
    deadline = time.monotonic() + timeout
    while len(got) < count and time.monotonic() < deadline:
        message = cloud.expect(f"sessions/{session}/up/v1/http-response/{prefix}.*", timeout=deadline - time.monotonic())
        got.setdefault(message.properties.CorrelationData.decode(), []).append(message.payload)
    return got


def test_every_tunnelled_request_gets_one_reply(rig):
    device, broker, cloud = rig
    link(broker, cloud, "s-91", "http-request", device)
    try:
        cloud.drain()
        # Refused on arrival: an empty payload, one over the tunnel's 80 KiB (under the 96 KiB the
        # link takes).
        assert tunnel(cloud, "s-91", b"", "empty") == b"HTTP/1.1 422 Unprocessable Entity\r\n\r\n"
        big = b"POST /api/name HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % (90 * 1024) + b"x" * (90 * 1024)
        assert status_and_error(tunnel(cloud, "s-91", big, "big")) == (413, "Request too large")
        # Replies too large to hold: eight reads of a 600 KB file at once, each answered 503.
        blob = bytes(range(256)) * 2400
        assert subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--data-binary", "@-",
                               f"http://127.0.0.1:{device.port}/api/storage/write?path=/ext/blob.bin"],
                              input=blob, capture_output=True, timeout=60).stdout == b"200"
        read = b"GET /api/storage/read?path=/ext/blob.bin HTTP/1.1\r\n\r\n"
        for i in range(8):
            cloud.publish("sessions/s-91/down/v1/http-request", read, qos=2,
                          response_topic=f"sessions/s-91/up/v1/http-response/r-{i}", correlation=f"r-{i}".encode())
        got = replies(cloud, "s-91", "r-", 8)
        assert sorted(got) == [f"r-{i}" for i in range(8)], got.keys()
        assert all(len(v) == 1 and status_and_error(v[0]) == (503, "Reply too large") for v in got.values()), got
        # Nothing more comes for any of them, and the tunnel serves again.
        answer = tunnel(cloud, "s-91", b"GET /api/name HTTP/1.1\r\n\r\n", "after", timeout=30)
        assert answer is not None and answer.startswith(b"HTTP/1.1 200 OK\r\n"), device.console()[-3000:]
    finally:
        unlink_through_the_tunnel(device, cloud, "s-91")


NAME = b"GET /api/name HTTP/1.1\r\n\r\n"
UNPROCESSABLE = b"HTTP/1.1 422 Unprocessable Entity\r\n\r\n"
# The kinds of request in a burst and the status of the reply each gets.
BURST_KINDS = [
    (NAME, 200),
    (b"GET /api/time HTTP/1.1\r\n\r\n", 200),
    (b"", 422),
    (b"GET /api/ HTTP/1.1\r\n\r\n", 422),
    (b"POST /api/update HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 422),
    (b"GET /api/nosuch HTTP/1.1\r\n\r\n", 404),
    (b"POST /api/name HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % (90 * 1024) + b"x" * (90 * 1024), 413),
]


def burst_correlation(i):
    """Correlation data of every shape: text, zero-leading, binary with zero bytes, 2000 bytes,
    exactly the 4096 the tunnel keeps, and over it."""
    tag = i.to_bytes(2, "big")
    shapes = [
        b"q-%d" % i,
        b"\x00" + tag + b"\x00tail",
        bytes([0, 0xff, 0]) + tag + bytes(range(1, 12)),
        (bytes(range(256)) * 8)[:1998] + tag,
        b"\x00" * 4094 + tag,
        b"\xfe" * 4998 + tag,
    ]
    return shapes[i % len(shapes)]


def burst(cloud, session, name, count):
    """count mixed requests at QoS 1 and 2, sent without waiting; {response topic: (correlation
    data, expected status)}."""
    sent = {}
    for i in range(count):
        correlation = burst_correlation(i)
        request, status = BURST_KINDS[i % len(BURST_KINDS)]
        if len(correlation) > 4096:
            request, status = NAME, 413
        topic = f"sessions/{session}/up/v1/http-response/{name}-{i}"
        props = Properties(PacketTypes.PUBLISH)
        props.ResponseTopic = topic
        props.CorrelationData = correlation
        info = cloud.client.publish(f"sessions/{session}/down/v1/http-request", request, qos=1 + i % 2,
                                    properties=props)
        assert info.rc == 0
        sent[topic] = (correlation, status, request)
    return sent


def collect_replies(cloud, session, name, count, timeout):
    """[message] of the replies on every burst's response topics (a second reply to an earlier
    burst's request among them) until count came for burst name, or for the whole time when name
    is None."""
    got = []
    pattern = re.compile(f"sessions/{session}/up/v1/http-response/[a-z]+-\\d+")
    ours = re.compile(f"sessions/{session}/up/v1/http-response/{name}-\\d+")
    deadline = time.monotonic() + timeout
    while (name is None or sum(1 for m in got if ours.fullmatch(m.topic)) < count) and time.monotonic() < deadline:
        try:
            message = cloud.messages.get(timeout=max(0.01, deadline - time.monotonic()))
        except queue.Empty:
            break
        if pattern.fullmatch(message.topic):
            got.append(message)
    return got


@contextlib.contextmanager
def busy_cores(count=1):
    """The machine loaded: count busy loops of the test's own while the block runs."""
    loops = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(count)]
    try:
        yield
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()


def test_bursts_of_requests_get_one_reply_each_with_its_correlation_data(rig):
    """Far more requests than the tunnel runs at once: the device's Receive Maximum has the broker
    hold the rest, and every request gets exactly one reply, its correlation data byte for byte."""
    device, broker, cloud = rig
    link(broker, cloud, "s-95", "http-request", device)
    try:
        cloud.drain()
        closed = device.console().count("MQTT Connection closed")
        unpublished = device.console().count("Reply not published")
        sent, got = {}, []

        def check(name, count, once):
            """Every request of burst name answered; once: and none twice."""
            topics = [m.topic for m in got if m.topic.rsplit("/", 1)[1].startswith(name + "-")]
            mine = [t for t in sent if t.rsplit("/", 1)[1].startswith(name + "-")]
            assert (sorted(topics) == sorted(mine)) if once else (set(topics) == set(mine)), (
                f"{len(set(topics))} of {count} answered, {len(topics) - len(set(topics))} twice",
                sorted(set(mine) - set(topics))[:10], device.console()[-3000:])

        # Each burst is answered while the machine is loaded; a second reply to the first burst would
        # show while the second runs, and to either in a second more after both.
        bursts = (("a", 50), ("b", 200))
        for name, count in bursts:
            with busy_cores():
                sent.update(burst(cloud, "s-95", name, count))
                got += collect_replies(cloud, "s-95", name, count, timeout=90)
            check(name, count, once=False)
        got += collect_replies(cloud, "s-95", None, 0, timeout=1)
        for name, count in bursts:
            check(name, count, once=True)
        for message in got:
            correlation, status, request = sent[message.topic]
            assert message.properties.CorrelationData == correlation, message.topic
            head = message.payload.split(b"\r\n", 1)[0]
            assert head.startswith(b"HTTP/1.1 %d " % status), (message.topic, request[:40], message.payload[:200])
            if status == 422:
                assert message.payload == UNPROCESSABLE
            elif status == 413:
                expected = "Correlation data too long" if len(correlation) > 4096 else "Request too large"
                assert status_and_error(message.payload) == (413, expected), message.topic
            elif request == NAME:
                assert "name" in json.loads(message.payload.split(b"\r\n\r\n", 1)[1])
        assert device.console().count("MQTT Connection closed") == closed
        assert device.console().count("Reply not published") == unpublished
    finally:
        unlink_through_the_tunnel(device, cloud, "s-95")


def test_response_topics_the_device_cannot_publish_to_are_refused(rig):
    device, broker, cloud = rig
    link(broker, cloud, "s-92", "http-request", device)
    try:
        cloud.drain()
        closed = device.console().count("MQTT Connection closed")
        refused = device.console().count("Response topic refused")
        hostile = ["sessions/s-92/up/v1/http-response/#", "sessions/s-92/up/v1/+/x",
                   "sessions/s-92/up/v1/" + "t" * 200]
        for i, topic in enumerate(hostile):
            # The tunnel and the state stream read the topic through the same getter.
            cloud.publish("sessions/s-92/down/v1/http-request", b"GET /api/name HTTP/1.1\r\n\r\n", qos=2,
                          response_topic=topic, correlation=f"w-{i}".encode())
            # A stop: the stream is not started for the tests after this one.
            cloud.publish("sessions/s-92/down/v1/stream-request", b"", qos=1, response_topic=topic,
                          correlation=f"s-{i}".encode())
        assert wait_for(lambda: device.console().count("Response topic refused") >= refused + 2 * len(hostile), 30), \
            device.console()[-3000:]
        # Each refused once, the link kept, the tunnel still answering.
        assert device.console().count("Response topic refused") == refused + 2 * len(hostile)
        answer = tunnel(cloud, "s-92", b"GET /api/name HTTP/1.1\r\n\r\n", "after-topics")
        assert answer is not None and answer.startswith(b"HTTP/1.1 200 OK\r\n"), device.console()[-3000:]
        assert device.console().count("MQTT Connection closed") == closed
        # The cloud starts an update check (the bundle upload alone stays blocked). This device was
        # given no update server, so the check ends at once; what counts is that the cloud reached it.
        checks = device.console().count("Received update check request")
        answer = tunnel(cloud, "s-92", b"POST /api/update/check HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "check")
        assert answer is not None and not answer.startswith(b"HTTP/1.1 422"), answer
        # The reply can reach the cloud before the console has the line that came before it.
        assert wait_for(lambda: device.console().count("Received update check request") == checks + 1, 10), \
            device.console()[-3000:]
        assert device.wait_for("No update server address given", 10)
        assert tunnel(cloud, "s-92", b"POST /api/update HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", "upload") == \
            b"HTTP/1.1 422 Unprocessable Entity\r\n\r\n"
    finally:
        unlink_through_the_tunnel(device, cloud, "s-92")


def unlink_through_the_tunnel(device, cloud, session):
    """Unlinked again, as the tests after this one find the device: the unlink done and the link made
    again. Its reply finds the link gone (only the unlink itself reaches the cloud): nothing waits
    for it."""
    cloud.drain()
    unlinks = device.console().count("Received unlink message from user")
    connects = device.console().count("MQTT Connected")
    cloud.publish(f"sessions/{session}/down/v1/http-request", b"DELETE /api/account HTTP/1.1\r\n\r\n", qos=2,
                  response_topic=f"sessions/{session}/up/v1/http-response/unlink", correlation=b"unlink")
    assert wait_for(lambda: device.console().count("Received unlink message from user") > unlinks and
                    device.console().count("MQTT Connected") > connects, 30), device.console()[-3000:]


def test_tunnel_requests_that_end_early_give_the_heap_back(rig):
    device, broker, cloud = rig
    link(broker, cloud, "s-83", "http-request", device)
    cloud.drain()
    port = int(re.search(r"Command line on 127\.0\.0\.1:(\d+)", device.console()).group(1))
    heap = Heap(port)
    # Refused before any replay; refused by the server with the body unread; a reply nobody
    # takes (no response topic); a whole reply.
    kinds = [
        (b"GET /index.html HTTP/1.1\r\n\r\n", True),
        (b"POST /api/name HTTP/1.1\r\nHost: evil.example\r\nContent-Length: 5\r\n\r\nabcde", True),
        (b"GET /api/status HTTP/1.1\r\n\r\n", False),
        (b"GET /api/status HTTP/1.1\r\n\r\n", True),
    ]

    def peers():
        for i in range(100):
            request, answered = kinds[i % len(kinds)]
            reply = tunnel(cloud, "s-83", request, f"h-{i}", response_topic=answered, timeout=10 if answered else 0)
            assert reply or not answered, (i, request)

    try:
        back, before, after = heap_comes_back(heap, peers)
        assert back, f"heap in use {before} before the requests, {after} after"
    finally:
        heap.close()
    unlink_through_the_tunnel(device, cloud, "s-83")


def decode_state(raw):
    """protoc's text form of one State message."""
    result = subprocess.run(["protoc", f"-I{ROOT / 'proto'}", "--decode=MVX.State.State", "state.proto"],
                            input=raw, capture_output=True, cwd=ROOT / "proto", timeout=30)
    assert result.returncode == 0, result.stderr
    return result.stdout.decode()


def stream_for(cloud, topic, seconds, enough=None):
    """The messages on topic over the next seconds, or until enough of them came."""
    got, deadline = [], time.monotonic() + seconds
    while time.monotonic() < deadline and (enough is None or len(got) < enough):
        try:
            got.append(cloud.expect(topic, timeout=max(0.05, deadline - time.monotonic())))
        except AssertionError:
            break
    return got


def stays_quiet(cloud, topic):
    """Nothing more on topic once what was already on its way (sent before the stop) is in."""
    time.sleep(0.5)
    cloud.drain()
    return stream_for(cloud, topic, 2.0) == []


def test_state_stream_with_its_limits_expiry_and_stop(rig):
    device, broker, cloud = rig
    link(broker, cloud, "s-80", "stream-request")
    request = "sessions/s-80/down/v1/stream-request"
    topic = "sessions/s-80/up/v1/stream/one"
    cloud.drain()
    cloud.publish(request, json.dumps({"message_limits": {"max_count": 2, "interval_s": 1}}),
                  response_topic=topic, expiry=30)
    limited = stream_for(cloud, topic, 4.0)
    assert 2 <= len(limited) <= 10, len(limited)
    assert "timestamp:" in decode_state(limited[0].payload)
    # A new request renews the stream on another topic, unlimited, with one transport still.
    other = "sessions/s-80/up/v1/stream/two"
    cloud.publish(request, json.dumps({"message_limits": {"max_count": 0, "interval_s": 5}}),
                  response_topic=other, expiry=3)
    assert len(stream_for(cloud, other, 2.0, enough=2)) == 2
    assert device.console().count("[MqttStreaming] \x1b[0mStart") == 1
    # Its expiry of 3 s ends it.
    assert device.wait_for("Stop (timeout)", timeout=10), device.console()[-3000:]
    assert stays_quiet(cloud, other)
    # An empty request stops a stream at once.
    cloud.publish(request, json.dumps({"message_limits": {"max_count": 0, "interval_s": 0}}), response_topic=topic)
    assert stream_for(cloud, topic, 2.0, enough=1)
    cloud.publish(request, b"", response_topic=topic)
    assert device.wait_for("[MqttStreaming] \x1b[0mStop\r\n"), device.console()[-3000:]
    assert stays_quiet(cloud, topic)
    # The lost connection ends a stream; it does not come back with the connection.
    cloud.publish(request, json.dumps({"message_limits": {"max_count": 0, "interval_s": 0}}), response_topic=topic)
    assert stream_for(cloud, topic, 2.0, enough=1)
    connected = device.console().count("MQTT Connected")
    broker.stop()
    assert device.wait_for("Connection lost"), device.console()[-3000:]
    broker.start()
    assert wait_count(device, "MQTT Connected", connected + 1, 60)
    assert wait_for(lambda: cloud.connected, 30)
    assert stays_quiet(cloud, topic)


def set_name(device, name):
    result = subprocess.run(["curl", "-s", "-m", "30", "-X", "POST", "--data-binary", json.dumps({"name": name}),
                             f"http://127.0.0.1:{device.port}/api/name"], capture_output=True, text=True, timeout=40)
    return result.stdout


def test_the_device_name_goes_to_the_cloud_when_linked_and_after_each_set(rig):
    device, broker, cloud = rig
    state = "sessions/s-81/up/v1/state"
    current = json.loads(subprocess.run(["curl", "-s", "-m", "30", f"http://127.0.0.1:{device.port}/api/name"],
                                        capture_output=True, text=True, timeout=40).stdout)["name"]
    # Linking publishes the name once, without any set.
    assert curl(device, "", "DELETE") == (200, '{"result":"OK"}\n')
    cloud.drain()
    link(broker, cloud, "s-81", "stream-request", device)
    message = cloud.expect(state)
    assert (json.loads(message.payload), message.qos) == ({"name": current}, 1)
    assert stream_for(cloud, state, 2.0) == []

    # A set reaches both the "state" document and the state stream's device_name update.
    stream = "sessions/s-81/up/v1/stream/names"
    cloud.publish("sessions/s-81/down/v1/stream-request", json.dumps({"message_limits": {"max_count": 0,
                  "interval_s": 0}}), response_topic=stream, expiry=30)
    cloud.expect(stream)
    for name, reply in (('Say "hi" 100%', '{"result":"OK"}\n'),
                        ("bad~name", '{"error":"Name contains disallowed character"}\n'),
                        ("Stream Bar", '{"result":"OK"}\n')):
        cloud.drain()
        assert set_name(device, name) == reply, name
        if reply.startswith('{"error"'):
            assert stream_for(cloud, state, 1.5) == [], name
            continue
        # The "state" document and the stream's update come each at its own pace and in either
        # order: both topics are read as their messages come, up to a bound, not a window.
        escaped = name.replace('"', '\\"')
        wanted = f'device_name {{\n    name: "{escaped}"\n  }}'
        documents, decoded, deadline = [], [], time.monotonic() + 20
        while not (documents and any(wanted in d for d in decoded)) and time.monotonic() < deadline:
            try:
                message = cloud.expect(f"{re.escape(state)}|{re.escape(stream)}",
                                       timeout=max(0.05, deadline - time.monotonic()))
            except AssertionError:
                break
            if message.topic == state:
                documents.append(json.loads(message.payload))
            else:
                decoded.append(decode_state(message.payload))
        assert documents and documents[0] == {"name": name}, documents
        assert any(wanted in d for d in decoded), decoded

    # Each linked connection publishes it again (saving the profile reconnects).
    cloud.drain()
    connected = device.console().count("MQTT Connected")
    assert curl(device, "/profile?profile=p", "POST") == (200, '{"result":"OK"}\n')
    assert wait_count(device, "MQTT Connected", connected + 1, 60)
    assert json.loads(cloud.expect(state, timeout=30).payload) == {"name": "Stream Bar"}


def test_requests_the_tunnel_gives_up_on_get_one_reply_each(rig):
    device, broker, cloud = rig
    # Whatever link the tests before left, this one starts from its own (an unlink reconnects).
    logins_before = broker.log().count("New client connected")
    assert curl(device, "", "DELETE") == (200, '{"result":"OK"}\n')
    assert wait_for(lambda: broker.log().count("New client connected") > logins_before, 30), broker.log()[-3000:]
    link(broker, cloud, "s-93", "http-request", device)
    try:
        cloud.drain()
        # With the Matter back end and the Bluetooth LE radio silent, the first switch request and
        # the first status request each wait their 5 s bound and the three of each kind behind them
        # end with it: the eight requests end after 5 s (504, or the server's own answer, as each
        # ends when the tunnel's time-out does) and the ninth, beyond the
        # eight in flight, waits for one of them instead of being refused, and is given up on in
        # turn unless the server has come free by then.
        def ask(i, request):
            cloud.publish("sessions/s-93/down/v1/http-request", request, qos=2,
                          response_topic=f"sessions/s-93/up/v1/http-response/f-{i}", correlation=f"f-{i}".encode())

        dropped = lambda: device.console().count("coproc: link: Matter is muted")
        before = dropped()
        device.ctl("coproc", "fault", "mute", "Matter", "on")
        device.ctl("coproc", "fault", "mute", "Ble", "on")
        try:
            ask(0, b"POST /api/smart_home/switch HTTP/1.1\r\nContent-Length: 15\r\n\r\n{\"state\": true}")
            assert wait_for(lambda: dropped() > before, 30), device.console()[-3000:]
            for i in range(1, 4):
                ask(i, b"POST /api/smart_home/switch HTTP/1.1\r\nContent-Length: 15\r\n\r\n{\"state\": true}")
            # The first status request on the radio before the others, as the first switch request.
            ble_dropped = lambda: device.console().count("coproc: link: Ble is muted")
            ble_before = ble_dropped()
            ask(4, b"GET /api/ble/status HTTP/1.1\r\n\r\n")
            assert wait_for(lambda: ble_dropped() > ble_before, 30), device.console()[-3000:]
            for i in range(5, 8):
                ask(i, b"GET /api/ble/status HTTP/1.1\r\n\r\n")
            ask(8, b"GET /api/name HTTP/1.1\r\n\r\n")
            got = replies(cloud, "s-93", "f-", 9, timeout=60)
        finally:
            device.ctl("coproc", "fault", "mute", "all", "off")
        assert sorted(got) == [f"f-{i}" for i in range(9)], (got.keys(), device.console()[-3000:])
        assert all(len(v) == 1 for v in got.values()), got
        assert got["f-8"][0].startswith(b"HTTP/1.1 200 OK\r\n") or \
            status_and_error(got["f-8"][0]) == (504, "Timeout"), got
        # Those behind the first of each kind end with it, at the tunnel's own bound: whichever
        # answers first, the tunnel's 504 or the radio's "not answering", is the one reply.
        assert all(status_and_error(got[f"f-{i}"][0]) in ((504, "Timeout"), (503, "Smart home unavailable"))
                   for i in (1, 2, 3)), got
        assert all(status_and_error(got[f"f-{i}"][0]) in ((504, "Timeout"), (503, "Radio not ready"))
                   for i in (5, 6, 7)), got
        assert status_and_error(got["f-0"][0]) in ((504, "Timeout"), (503, "Smart home request sent, not confirmed")), got
        assert status_and_error(got["f-4"][0]) in ((504, "Timeout"), (400, "Bad Request")), got
        # Free again once the requests given up on have ended.
        local = subprocess.run(["curl", "-s", "-m", "60", f"http://127.0.0.1:{device.port}/api/name"],
                               capture_output=True, timeout=70)
        assert local.stdout.startswith(b'{"name"'), local
        answer = tunnel(cloud, "s-93", b"GET /api/name HTTP/1.1\r\n\r\n", "after", timeout=30)
        assert answer is not None and answer.startswith(b"HTTP/1.1 200 OK\r\n"), device.console()[-3000:]
    finally:
        unlink_through_the_tunnel(device, cloud, "s-93")
