"""The cloud link against brokers that misbehave, played by the tests' own small broker
(small_broker.py): one that accepts and drops at once, refuses a subscription or says DISCONNECT
is tried again ever later (2, 4, 8 ... s, never every 2 s); one silent after the CONNECT is left
after the connect time-out; a Session Present on a clean start, a Topic Alias the device never
allowed, or a PUBLISH whose topic is only an alias end the connection with the reason, and a
tunnelled request is never acknowledged without its reply."""
import json
import time

import pytest

from cloud import device_on_plain_link, join_wifi, leave_wifi
from conftest import wait_for
from small_broker import DISCONNECT, SUBSCRIBE, SmallBroker

SESSION = "s-faults"
TOKEN = "tok-faults-4b2e91-secret"


@pytest.fixture(scope="module")
def rig(tmp_path_factory, firmware):
    broker = SmallBroker({})
    device = device_on_plain_link(firmware, tmp_path_factory.mktemp("faults"), broker)
    yield device, broker
    device.stop()
    broker.close()
    assert TOKEN not in device.console()


def behave(broker, answers_connect=True, drops_after_connack=False, session_present=False, suback_reason=None):
    broker.answers_connect, broker.drops_after_connack = answers_connect, drops_after_connack
    broker.session_present, broker.suback_reason = session_present, suback_reason


def settled(broker, timeout=30):
    """The broker behaving again, the number of the connection it then keeps, once the device has
    subscribed on it: every test leaves the link so, no attempt of the device's waiting."""
    behave(broker)
    assert broker.wait(lambda: broker.conn is not None and broker.ended_at.get(broker.links) is None and any(
        p.kind == SUBSCRIBE and p.link == broker.links for p in broker.packets), timeout), broker.packets[-5:]
    return broker.links


def fresh_link(device, broker, **behaviour):
    """Wi-Fi left and joined again, the link lost meanwhile, so that the next attempt is the
    first of a new round (the wait back at 2 s), with the broker behaving as told; the number of
    that attempt's connection."""
    settled(broker)
    leave_wifi(device, device.port)
    closed = device.console().count("MQTT Connection closed")
    broker.drop()
    assert wait_for(lambda: device.console().count("MQTT Connection closed") > closed, 30), device.console()[-3000:]
    behave(broker, **behaviour)
    links = broker.links
    join_wifi(device, device.port)
    assert broker.wait(lambda: broker.links > links, 30), device.console()[-3000:]
    return links + 1


def waits_between(broker, first, count, timeout):
    """The time from the end of each of count connections from the first on to the next one's
    CONNECT."""
    last = first + count
    assert broker.wait(lambda: any(c["link"] == last for c in broker.connects), timeout), \
        [(c["link"], c["at"]) for c in broker.connects]
    connect_at = {c["link"]: c["at"] for c in broker.connects}
    return [connect_at[n + 1] - broker.ended_at[n] for n in range(first, last)]


# The waits a fault is tried again after: 2 s, then 4 s, then 8 s (each with up to an eighth
# more). A timer never fires early, so these are floors that hold on a busy machine too.
ROUNDS = [
    ("accepted, then dropped at once", {"drops_after_connack": True}, None),
    ("every subscription refused", {"suback_reason": 0x87}, "Subscribe error 0x87"),
]


@pytest.mark.parametrize("what,behaviour,said", ROUNDS, ids=[r[0] for r in ROUNDS])
def test_a_broker_that_takes_the_device_and_lets_it_go_is_tried_again_ever_later(rig, what, behaviour, said):
    device, broker = rig
    first = fresh_link(device, broker, **behaviour)
    try:
        # Behaving again before the third attempt: it is kept, after the 8 s its wait takes.
        waits_between(broker, first, 1, 30)
        waits = waits_between(broker, first, 2, 30)
        behave(broker)
        waits = waits_between(broker, first, 3, 30)
    finally:
        behave(broker)
    assert waits[0] >= 2 and waits[1] >= 4, (what, waits)
    if said:
        assert said in device.console(), device.console()[-3000:]
    assert settled(broker) == first + 3


def test_a_broker_silent_after_the_connect_is_left_after_the_time_out(rig):
    device, broker = rig
    first = fresh_link(device, broker, answers_connect=False)
    try:
        assert broker.wait(lambda: first in broker.ended_at, 45), device.console()[-3000:]
    finally:
        behave(broker)
    connect_at = next(c["at"] for c in broker.connects if c["link"] == first)
    assert broker.ended_at[first] - connect_at >= 29, broker.ended_at[first] - connect_at
    assert device.wait_for("Broker did not accept the connection in time", 10), device.console()[-3000:]
    assert waits_between(broker, first, 1, 30)[0] >= 2
    assert settled(broker) == first + 1


def test_a_brokers_disconnect_is_logged_and_ends_the_link(rig):
    device, broker = rig
    link = fresh_link(device, broker)
    assert broker.wait(lambda: any(p.kind == SUBSCRIBE and p.link == link for p in broker.packets), 30)
    said_at = time.monotonic()
    broker.disconnect(0x9C, "Use another server", "other.example:8883")
    # The device closes its side at once, saying nothing more; the broker's socket was left open.
    assert broker.wait(lambda: link in broker.ended_at, 10), device.console()[-3000:]
    said = 'Broker disconnected, reason 0x9C: "Use another server", server reference (not followed): other.example:8883'
    assert device.wait_for(said, 10), device.console()[-3000:]
    sent_after = [p.kind for p in broker.packets if p.link == link and p.at >= said_at]
    assert not sent_after, sent_after
    # The back-off follows, and the next connection is to the broker the profile names: this one.
    assert waits_between(broker, link, 1, 30)[0] >= 2
    assert settled(broker) == link + 1


def ended_with(broker, link, reason, timeout=10):
    """Whether the client said DISCONNECT with the reason on that connection and then closed it."""
    return broker.wait(lambda: link in broker.ended_at and any(
        p.kind == DISCONNECT and p.link == link and p.reason == reason for p in broker.packets), timeout)


def test_a_session_present_on_a_clean_start_ends_the_link(rig):
    device, broker = rig
    link = fresh_link(device, broker, session_present=True)
    try:
        assert ended_with(broker, link, 0x82), (device.console()[-3000:], broker.packets[-5:])
    finally:
        behave(broker)
    assert device.wait_for("MQTT Session Present on a clean start", 10), device.console()[-3000:]
    assert not any(p.kind == SUBSCRIBE and p.link == link for p in broker.packets)
    assert waits_between(broker, link, 1, 30)[0] >= 2
    assert settled(broker) == link + 1


def linked(device, broker):
    """The device linked to the account (once), its session's "http-request" subscribed on the
    connection in force; that connection's number. A test that ends the link starts from a fresh
    round (fresh_link): a session that never stood 30 s leaves the next wait longer each time."""
    if "Link done!" not in device.console():
        serial = broker.connects[0]["user"].rsplit(" ", 1)[1]
        assert broker.wait(lambda: f"devices/{serial}/down/v1/link/token" in broker.subscriptions, 30)
        broker.publish(f"devices/{serial}/down/v1/link/token", json.dumps(
            {"session_id": SESSION, "token": TOKEN, "user_id": "u-1", "email": "owner@example.com"}).encode(), qos=1)
        assert device.wait_for("Link done!"), device.console()[-3000:]
    topic = f"sessions/{SESSION}/down/v1/http-request"
    assert broker.wait(lambda: broker.ended_at.get(broker.links) is None and any(
        p.kind == SUBSCRIBE and p.link == broker.links for p in broker.packets) and topic in broker.subscriptions, 30)
    return broker.links


NAME = b"GET /api/name HTTP/1.1\r\n\r\n"
# A tunnelled request whose PUBLISH carries a Topic Alias, the device having allowed none: with
# its topic, and with only the alias for one.
ALIASED = [
    ("with its topic", f"sessions/{SESSION}/down/v1/http-request"),
    ("with an empty topic", ""),
]


@pytest.mark.parametrize("what,topic", ALIASED, ids=[a[0] for a in ALIASED])
@pytest.mark.parametrize("qos", [0, 1])
def test_a_topic_alias_the_device_never_allowed_ends_the_link_and_no_request_goes_unanswered(rig, what, topic, qos):
    device, broker = rig
    fresh_link(device, broker)
    link = linked(device, broker)
    reply_to = f"sessions/{SESSION}/up/v1/http-response/alias-{qos}-{len(broker.packets)}"
    pid = broker.publish(topic, NAME, qos=qos, response_topic=reply_to, correlation=b"alias", topic_alias=1)
    assert ended_with(broker, link, 0x94), (what, device.console()[-3000:])
    assert device.wait_for("MQTT Topic Alias where none was allowed", 10), device.console()[-3000:]
    # Neither served nor acknowledged: the broker still holds it, so nothing is lost unanswered.
    assert not broker.publishes(reply_to)
    assert pid == 0 or pid not in broker.acked_at
    # The link comes back after the wait, and a request as the protocol has it is answered.
    assert linked(device, broker) > link
    reply_to = f"sessions/{SESSION}/up/v1/http-response/plain-{qos}-{len(broker.packets)}"
    broker.publish(f"sessions/{SESSION}/down/v1/http-request", NAME, qos=1, response_topic=reply_to,
                   correlation=b"plain")
    assert broker.wait(lambda: broker.publishes(reply_to), 30), device.console()[-3000:]
    assert broker.publishes(reply_to)[0].payload.startswith(b"HTTP/1.1 200 OK")


def test_a_publish_with_no_topic_at_all_ends_the_link(rig):
    device, broker = rig
    fresh_link(device, broker)
    link = linked(device, broker)
    reply_to = f"sessions/{SESSION}/up/v1/http-response/empty-{len(broker.packets)}"
    broker.publish("", NAME, qos=1, response_topic=reply_to, correlation=b"empty")
    assert ended_with(broker, link, 0x82), device.console()[-3000:]
    assert device.wait_for("MQTT PUBLISH without a topic", 10), device.console()[-3000:]
    assert "Malformed topic path" not in device.console()
    assert not broker.publishes(reply_to)
    assert linked(device, broker) > link
