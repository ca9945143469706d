"""The cloud link against a broker that states small limits in its CONNACK: a small MQTT 5 broker
of the tests' own (small_broker.py) that plays the cloud too. The device announces what it takes,
pings within the broker's keep-alive, never sends a packet above the broker's size or a QoS above
its maximum, keeps no more messages unacknowledged than the broker's Receive Maximum, and answers
every tunnelled request once, with its correlation data byte for byte; a reply too large for the
broker becomes a short 413 that fits."""
import json
import re
import subprocess

import pytest

from cloud import device_on_plain_link
from conftest import wait_for
from small_broker import PINGREQ, PUBLISH, SmallBroker

SMALL = {"MaximumPacketSize": 512, "ReceiveMaximum": 1, "ServerKeepAlive": 3, "MaximumQoS": 1,
         "RetainAvailable": 0, "WildcardSubscriptionAvailable": 0, "SubscriptionIdentifierAvailable": 0,
         "SharedSubscriptionAvailable": 0, "TopicAliasMaximum": 0}
SESSION = "s-lim"
TOKEN = "tok-limits-7d1e0c-secret"


@pytest.fixture(scope="module")
def rig(tmp_path_factory, firmware):
    broker = SmallBroker(SMALL, ack_delay=0.1)
    device = device_on_plain_link(firmware, tmp_path_factory.mktemp("limits"), broker)
    yield device, broker
    device.stop()
    broker.close()
    assert TOKEN not in device.console()


def serial_of(broker):
    user = broker.connects[0]["user"]
    assert re.fullmatch(r"DareVur device [0-9a-f]{24}", user), user
    return user.rsplit(" ", 1)[1]


def since_connect(broker, kinds=None):
    """The client's packets since its latest CONNECT."""
    at = broker.connects[-1]["at"]
    return [p for p in broker.packets if p.at >= at and (kinds is None or p.kind in kinds)]


def test_the_connect_says_what_the_device_takes_and_pings_come_within_the_brokers_keep_alive(rig):
    device, broker = rig
    first = broker.connects[0]
    assert getattr(first["props"], "ReceiveMaximum", None) == 10
    assert getattr(first["props"], "MaximumPacketSize", None) == 96 * 1024
    # The device's own keep-alive is none; the broker's 3 s are in force, and the configured
    # 600 s between pings are not.
    assert broker.wait(lambda: len(since_connect(broker, {PINGREQ})) >= 3, 10), device.console()[-3000:]
    times = [broker.connects[-1]["at"]] + [p.at for p in since_connect(broker)]
    gaps = [b - a for a, b in zip(times, times[1:])]
    assert max(gaps) < 3, gaps


def tunnel_burst(broker, requests, qos):
    """Sends each (request, correlation) with a response topic of its own; ({topic: correlation},
    {topic: the request's packet identifier, 0 at QoS 0})."""
    sent, ids = {}, {}
    for i, (request, correlation) in enumerate(requests):
        topic = f"sessions/{SESSION}/up/v1/http-response/l{len(broker.packets)}-{i}"
        ids[topic] = broker.publish(f"sessions/{SESSION}/down/v1/http-request", request, qos=qos,
                                    response_topic=topic, correlation=correlation)
        sent[topic] = correlation
    return sent, ids


def answers(broker, sent, ids, timeout=30):
    """{topic: [reply packets]} once every topic has one and every request of ids (packet
    identifiers) is acknowledged, and then until the reply to one request more: the device keeps a
    request's acknowledgement back until it is done with it, and publishes in order, so a second
    reply to any of them would have come by then."""
    def replies():
        got = {}
        for p in broker.publishes(f"sessions/{SESSION}/up/v1/http-response/"):
            if p.topic in sent:
                got.setdefault(p.topic, []).append(p)
        return got

    if broker.wait(lambda: len(replies()) == len(sent) and all(pid in broker.acked_at for pid in ids if pid),
                   timeout):
        marker = f"sessions/{SESSION}/up/v1/http-response/after-{len(broker.packets)}"
        broker.publish(f"sessions/{SESSION}/down/v1/http-request", b"GET /api/name HTTP/1.1\r\n\r\n", qos=1,
                       response_topic=marker, correlation=b"after")
        assert broker.wait(lambda: broker.publishes(marker), timeout), "no reply to the request after them"
    return replies()


def head_and_error(payload):
    head, _, body = payload.partition(b"\r\n\r\n")
    return head.split(b"\r\n")[0], json.loads(body).get("error") if body.startswith(b"{") else None


def link(device, broker):
    serial = serial_of(broker)
    assert broker.wait(lambda: f"devices/{serial}/down/v1/link/token" in broker.subscriptions, 30)
    connects = len(broker.connects)
    broker.publish(f"devices/{serial}/down/v1/link/token", json.dumps(
        {"session_id": SESSION, "token": TOKEN, "user_id": "u-1", "email": "owner@example.com"}).encode(), qos=1)
    assert device.wait_for("Link done!"), device.console()[-3000:]
    assert broker.wait(lambda: len(broker.connects) > connects and
                       f"sessions/{SESSION}/down/v1/http-request" in broker.subscriptions[-8:], 30), \
        (broker.subscriptions, device.console()[-3000:])


def test_tunnel_replies_keep_to_the_brokers_packet_size_qos_and_receive_maximum(rig):
    device, broker = rig
    link(device, broker)
    name = b"GET /api/name HTTP/1.1\r\n\r\n"
    status = b"GET /api/status HTTP/1.1\r\n\r\n"
    requests = [(name, b"n-%d" % i) for i in range(6)] + [(status, b"big-%d" % i) for i in range(4)]
    requests += [(b"GET /api/ HTTP/1.1\r\n\r\n", b"refused"), (b"", b"empty")]
    sent, ids = tunnel_burst(broker, requests * 2, qos=1)
    got = answers(broker, sent, ids.values())
    assert sorted(got) == sorted(sent), (len(got), len(sent), device.console()[-3000:])
    for topic, replies in got.items():
        assert len(replies) == 1, topic
        reply = replies[0]
        assert reply.props.CorrelationData == sent[topic]
        line, error = head_and_error(reply.payload)
        if sent[topic].startswith(b"n-"):
            assert line == b"HTTP/1.1 200 OK" and json.loads(reply.payload.partition(b"\r\n\r\n")[2])["name"]
        elif sent[topic].startswith(b"big-"):
            assert (line, error) == (b"HTTP/1.1 413 Payload Too Large", "Reply too large for the cloud link"), \
                reply.payload
        else:
            assert reply.payload == b"HTTP/1.1 422 Unprocessable Entity\r\n\r\n"
    # Every packet of the device's within the broker's limits, whatever it sent.
    mine = broker.packets
    assert max(p.size for p in mine) <= 512, sorted(p.size for p in mine)[-5:]
    assert all(p.qos <= 1 and not p.retain for p in mine if p.kind == PUBLISH)
    assert broker.most_in_flight == 1
    assert not any("#" in topic or "+" in topic or topic.startswith("$share/") for topic in broker.subscriptions)


CORRELATIONS = [
    b"\x00\x01\x02\x03",
    b"id\x00tail",
    bytes([0, 0xff, 0, 0x80, 0xc3, 0x28, 0, 0]) + bytes(range(1, 9)),
    (bytes(range(256)) * 8)[:2000],
    b"\x00" * 4096,
]


def reconnect(device, broker, limits):
    """The link made again (as after a broker restart) with a broker that states these limits."""
    broker.limits = limits
    connects = len(broker.connects)
    broker.drop()
    assert broker.wait(lambda: len(broker.connects) > connects and
                       f"sessions/{SESSION}/down/v1/http-request" in broker.subscriptions[-8:], 30), \
        device.console()[-3000:]


def test_correlation_data_comes_back_byte_for_byte_at_the_brokers_qos(rig):
    """The requests come at QoS 1 and the replies go at QoS 0, straight out: each request's
    acknowledgement is kept back until its reply has gone, so the broker holds the rest."""
    device, broker = rig
    # The next connection's broker takes large packets but no QoS above 0.
    reconnect(device, broker, {"MaximumQoS": 0})
    name = b"GET /api/name HTTP/1.1\r\n\r\n"
    sent, ids = tunnel_burst(broker, [(name, c) for c in CORRELATIONS] + [(name, b"\xfe" * 5000)], qos=1)
    got = answers(broker, sent, ids.values())
    assert sorted(got) == sorted(sent), device.console()[-3000:]
    assert broker.wait(lambda: all(ids[t] in broker.acked_at for t in sent), 10)
    early = [t for t in sent if broker.acked_at[ids[t]] < got[t][0].at]
    assert not early, early
    for topic, replies in got.items():
        assert len(replies) == 1 and replies[0].qos == 0, topic
        assert replies[0].props.CorrelationData == sent[topic]
        line, error = head_and_error(replies[0].payload)
        if len(sent[topic]) > 4096:
            assert (line, error) == (b"HTTP/1.1 413 Payload Too Large", "Correlation data too long")
        else:
            assert line == b"HTTP/1.1 200 OK", replies[0].payload


BLOB = bytes(range(256)) * 80


def read_of(device, blob):
    """A tunnel request that reads blob back from the card, written there first."""
    assert subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--data-binary", "@-",
                           f"http://127.0.0.1:{device.port}/api/storage/write?path=/ext/limits.bin"],
                          input=blob, capture_output=True, timeout=60).stdout == b"200"
    return b"GET /api/storage/read?path=/ext/limits.bin HTTP/1.1\r\n\r\n"


def fill_the_link(device, broker, count):
    """count reads of BLOB through the tunnel while the broker (Receive Maximum 1) acknowledges
    nothing, until a reply finds the device's send buffer full (one in flight and three held fill
    it); ({topic: correlation}, {topic: packet identifier}). Acknowledgements stay stopped."""
    read = read_of(device, BLOB)
    full = device.console().count("Dropping ")
    broker.acking.clear()
    sent, ids = tunnel_burst(broker, [(read, b"r-%d" % i) for i in range(count)], qos=1)
    assert wait_for(lambda: device.console().count("Dropping ") > full, 30), device.console()[-3000:]
    return sent, ids


def test_replies_the_link_has_no_room_for_yet_wait_for_it(rig):
    """A broker that takes one message at a time: the replies pile up on the device past its send
    buffer, and each still goes, whole, once there is room."""
    device, broker = rig
    reconnect(device, broker, {"ReceiveMaximum": 1})
    try:
        sent, ids = fill_the_link(device, broker, 8)
    finally:
        broker.acking.set()
    got = answers(broker, sent, ids.values())
    assert sorted(got) == sorted(sent), device.console()[-3000:]
    for topic, replies in got.items():
        assert len(replies) == 1 and replies[0].props.CorrelationData == sent[topic], topic
        head, _, body = replies[0].payload.partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 200 OK") and body == BLOB, (topic, head)
    assert broker.most_in_flight == 1


NAME = b"GET /api/name HTTP/1.1\r\n\r\n"
# What the device refuses, with the reply's status line and error: on arrival (an empty payload, a
# request over 80 KiB, correlation data over the 4096 bytes kept, up to nearly what MQTT carries)
# and on the proxy thread (not HTTP at all).
REFUSALS = [
    (b"", b"", b"HTTP/1.1 422 Unprocessable Entity", None),
    (b"POST /api/name HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % (90 * 1024) + b"x" * (90 * 1024), b"",
     b"HTTP/1.1 413 Payload Too Large", "Request too large"),
    (NAME, b"\xfe" * 5000, b"HTTP/1.1 413 Payload Too Large", "Correlation data too long"),
    (NAME, b"\x00" * 60000, b"HTTP/1.1 413 Payload Too Large", "Correlation data too long"),
    (b"not http", b"", b"HTTP/1.1 422 Unprocessable Entity", None),
]


def test_requests_beyond_the_receive_maximum_onto_a_full_link_get_one_reply_each(rig):
    """A broker that sends far beyond the device's Receive Maximum (as mosquitto 2.0.11 does after
    every acknowledgement) while it acknowledges nothing of the device's: refusals of every kind at
    every QoS, and a flood of requests refused on the proxy thread, pile up on the device past its
    send buffer and the heap set aside for waiting answers. Each gets exactly one reply, its
    correlation data byte for byte, and every request its acknowledgement, once the broker
    acknowledges again."""
    device, broker = rig
    reconnect(device, broker, {"ReceiveMaximum": 1})
    # Nothing acknowledged until the flood is in, then everything at once.
    delay, broker.ack_delay = broker.ack_delay, 0
    try:
        reads, ids = fill_the_link(device, broker, 5)
        sent = {t: (c, b"HTTP/1.1 200 OK", None) for t, c in reads.items()}
        ids = list(ids.values())
        refused_before = device.console().count("refused (")
        bad_before = device.console().count("Bad request")
        messages = []
        for qos in (0, 1, 2):
            for i, (request, correlation, line, error) in enumerate(REFUSALS):
                topic = f"sessions/{SESSION}/up/v1/http-response/x{qos}-{i}"
                correlation = correlation + b"x%d-%d" % (qos, i)
                messages.append((f"sessions/{SESSION}/down/v1/http-request", request, qos, topic, correlation))
                sent[topic] = (correlation, line, error)
        # More at once than the proxy's mailbox could ever hold, had each its own wake-up.
        for i in range(400):
            topic = f"sessions/{SESSION}/up/v1/http-response/flood-{i}"
            messages.append((f"sessions/{SESSION}/down/v1/http-request", b"not http", 0, topic, b"flood-%d" % i))
            sent[topic] = (b"flood-%d" % i, b"HTTP/1.1 422 Unprocessable Entity", None)
        ids += broker.flood(messages)
        # All taken while the link is full: the last row refused on the proxy thread, the others on
        # arrival.
        on_arrival, on_the_proxy = 3 * (len(REFUSALS) - 1), 3 + 400
        assert wait_for(lambda: device.console().count("refused (") - refused_before >= on_arrival and
                        device.console().count("Bad request") - bad_before >= on_the_proxy, 60), \
            device.console()[-3000:]
        broker.acking.set()
        got = answers(broker, sent, ids, timeout=60)
    finally:
        broker.acking.set()
        broker.ack_delay = delay
    assert sorted(got) == sorted(sent), (len(got), len(sent), sorted(set(sent) - set(got))[:10],
                                         device.console()[-3000:])
    for topic, replies in got.items():
        correlation, line, error = sent[topic]
        assert len(replies) == 1, topic
        assert replies[0].props.CorrelationData == correlation, topic
        assert head_and_error(replies[0].payload)[0] == line, (topic, replies[0].payload[:200])
        if error is not None:
            assert head_and_error(replies[0].payload)[1] == error, topic
        elif line.startswith(b"HTTP/1.1 422"):
            assert replies[0].payload == b"HTTP/1.1 422 Unprocessable Entity\r\n\r\n", topic
    unacknowledged = [pid for pid in ids if pid and pid not in broker.acked_at]
    assert not unacknowledged, unacknowledged
