"""A small MQTT 5 broker of the tests' own for one client at a time, which plays the cloud as well:
its CONNACK states the limits a test gives it (Maximum Packet Size, Receive Maximum, Server Keep
Alive, Maximum QoS and the rest, encoded by paho-mqtt), it records every packet the client sends
(when, its size, what it is), acknowledges the client's QoS 1 and 2 messages after a delay of the
test's choosing (so that what the client keeps unacknowledged shows) or not until the test lets
them go, and sends the client messages of its own, no more of them unacknowledged at once than the
client's Receive Maximum, or, as a broker that does not keep to it, many at once. It also plays
brokers that misbehave: one silent after the CONNECT, one that accepts and drops at once, one that
claims a session on a clean start or refuses subscriptions, one that says DISCONNECT and leaves its
socket open, one that sends a Topic Alias."""
import socket
import threading
import time

from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

CONNECT, CONNACK, PUBLISH, PUBACK, PUBREC, PUBREL, PUBCOMP = 1, 2, 3, 4, 5, 6, 7
SUBSCRIBE, SUBACK, PINGREQ, PINGRESP, DISCONNECT = 8, 9, 12, 13, 14


def varint(n):
    out = b""
    while True:
        digit, n = n & 0x7F, n >> 7
        out += bytes([digit | (0x80 if n else 0)])
        if not n:
            return out


def string(data):
    data = data.encode() if isinstance(data, str) else data
    return len(data).to_bytes(2, "big") + data


def packet(first, body):
    return bytes([first]) + varint(len(body)) + body


class Packet:
    """One packet of the client's: its type, whole size, QoS, packet identifier, and for a PUBLISH
    its topic, properties (paho's) and payload."""

    def __init__(self, at, kind, size, flags):
        self.at, self.kind, self.size, self.flags = at, kind, size, flags
        self.qos, self.id, self.topic, self.props, self.payload = (flags >> 1) & 3, 0, "", None, b""
        self.retain = bool(flags & 1)


class SmallBroker:
    def __init__(self, limits, ack_delay=0.0):
        self.limits, self.ack_delay = dict(limits), ack_delay
        # Cleared: the client's messages wait for their acknowledgement until it is set again.
        self.acking = threading.Event()
        self.acking.set()
        self.lock = threading.Condition()
        self.packets, self.connects, self.subscriptions = [], [], []
        self.conn, self.receive_max, self.unacked = None, 65535, {}
        self.in_flight = self.most_in_flight = 0
        self.client_qos2 = set()
        self.next_id = 0
        # When the client acknowledged each of the broker's messages (PUBACK or PUBCOMP), by id.
        self.acked_at = {}
        # How the broker misbehaves: no CONNACK at all, a drop right after it, Session Present in
        # it, a reason code in every SUBACK in place of the QoS granted.
        self.answers_connect, self.drops_after_connack = True, False
        self.session_present, self.suback_reason = False, None
        # Each connection's number counts from 1; when the client's connections ended; how the
        # broker behaves on each, as it was when its CONNECT came.
        self.links, self.ended_at, self.behaviour_of = 0, {}, {}
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    # --- the client's side

    def _accept(self):
        while not self.closed:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                if self.conn is not None:
                    self.conn.close()
                self.conn, self.unacked, self.in_flight, self.client_qos2 = conn, {}, 0, set()
                self.links += 1
                link = self.links
                self.lock.notify_all()
            threading.Thread(target=self._read, args=(conn, link), daemon=True).start()

    def _recv_exact(self, conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                raise ConnectionError
            data += chunk
        return data

    def _read(self, conn, link):
        try:
            while True:
                head = self._recv_exact(conn, 1)
                length, shift, size = 0, 0, 1
                while True:
                    b = self._recv_exact(conn, 1)[0]
                    size += 1
                    length |= (b & 0x7F) << shift
                    shift += 7
                    if not b & 0x80:
                        break
                body = self._recv_exact(conn, length)
                self._take(conn, link, head[0], body, size + length)
        except (ConnectionError, OSError):
            pass
        finally:
            with self.lock:
                if self.conn is conn:
                    self.conn = None
                self.ended_at[link] = time.monotonic()
                self.lock.notify_all()
            conn.close()

    def _take(self, conn, link, first, body, size):
        p = Packet(time.monotonic(), first >> 4, size, first & 15)
        p.link = link
        if p.kind == CONNECT:
            self._on_connect(conn, link, body)
        elif p.kind == DISCONNECT:
            p.reason = body[0] if body else 0
        elif p.kind == PUBLISH:
            n = int.from_bytes(body[:2], "big")
            p.topic, at = body[2:2 + n].decode(), 2 + n
            if p.qos:
                p.id, at = int.from_bytes(body[at:at + 2], "big"), at + 2
            p.props = Properties(PacketTypes.PUBLISH)
            _, used = p.props.unpack(body[at:])
            p.payload = body[at + used:]
            if p.qos:
                with self.lock:
                    self.in_flight += 1
                    self.most_in_flight = max(self.most_in_flight, self.in_flight)
                    if p.qos == 2:
                        self.client_qos2.add(p.id)
                threading.Timer(self.ack_delay, self._ack, args=(conn, p)).start()
        elif p.kind == SUBSCRIBE:
            p.id = int.from_bytes(body[:2], "big")
            props = Properties(PacketTypes.SUBSCRIBE)
            _, used = props.unpack(body[2:])
            at, granted = 2 + used, b""
            while at < len(body):
                n = int.from_bytes(body[at:at + 2], "big")
                topic, options = body[at + 2:at + 2 + n].decode(), body[at + 2 + n]
                at += 3 + n
                with self.lock:
                    self.subscriptions.append(topic)
                # Maximum QoS bounds what the client sends, not what the broker sends it.
                refusal = self.behaviour_of.get(link, {}).get("suback_reason")
                granted += bytes([options & 3 if refusal is None else refusal])
            self._send(conn, packet(SUBACK << 4, p.id.to_bytes(2, "big") + b"\0" + granted))
        elif p.kind == PINGREQ:
            self._send(conn, packet(PINGRESP << 4, b""))
        elif p.kind == PUBREL:
            p.id = int.from_bytes(body[:2], "big")
            with self.lock:
                # The client's quota comes back with the PUBCOMP.
                if p.id in self.client_qos2:
                    self.client_qos2.discard(p.id)
                    self.in_flight -= 1
            self._send(conn, packet(PUBCOMP << 4, p.id.to_bytes(2, "big")))
        elif p.kind in (PUBACK, PUBREC, PUBCOMP):
            p.id = int.from_bytes(body[:2], "big")
            self._on_ack(conn, p.kind, p.id, body[2] if len(body) > 2 else 0)
        with self.lock:
            self.packets.append(p)
            self.lock.notify_all()

    @staticmethod
    def _field(body, at):
        n = int.from_bytes(body[at:at + 2], "big")
        return body[at + 2:at + 2 + n], at + 2 + n

    def _on_connect(self, conn, link, body):
        _, at = self._field(body, 0)  # the protocol name
        flags = body[at + 1]
        keepalive = int.from_bytes(body[at + 2:at + 4], "big")
        props = Properties(PacketTypes.CONNECT)
        _, used = props.unpack(body[at + 4:])
        client_id, at = self._field(body, at + 4 + used)
        if flags & 0x04:  # a will: its properties, topic and payload
            will = Properties(PacketTypes.WILLMESSAGE)
            _, used = will.unpack(body[at:])
            _, at = self._field(body, at + used)
            _, at = self._field(body, at)
        user = self._field(body, at)[0].decode() if flags & 0x80 else None
        with self.lock:
            self.receive_max = getattr(props, "ReceiveMaximum", 65535)
            self.connects.append({"keepalive": keepalive, "props": props, "client_id": client_id.decode(),
                                  "user": user, "at": time.monotonic(), "link": link})
            behaviour = self.behaviour_of[link] = {
                "answers_connect": self.answers_connect, "drops_after_connack": self.drops_after_connack,
                "session_present": self.session_present, "suback_reason": self.suback_reason}
            stated = Properties(PacketTypes.CONNACK)
            for name, value in self.limits.items():
                setattr(stated, name, value)
        if not behaviour["answers_connect"]:
            return
        self._send(conn, packet(CONNACK << 4, bytes([int(behaviour["session_present"]), 0]) + stated.pack()))
        if behaviour["drops_after_connack"]:
            conn.shutdown(socket.SHUT_RDWR)

    def _ack(self, conn, p):
        self.acking.wait()
        if p.qos == 1:
            with self.lock:
                self.in_flight -= 1
            self._send(conn, packet(PUBACK << 4, p.id.to_bytes(2, "big")))
        else:
            self._send(conn, packet(PUBREC << 4, p.id.to_bytes(2, "big")))

    def _send(self, conn, data):
        try:
            conn.sendall(data)
        except OSError:
            pass

    # --- the broker's own messages

    def _on_ack(self, conn, kind, pid, reason):
        with self.lock:
            qos = self.unacked.get(pid)
            if qos is None:
                return
            if kind == PUBREC and reason < 0x80:
                self._send(conn, packet(PUBREL << 4 | 2, pid.to_bytes(2, "big")))
                return
            del self.unacked[pid]
            self.acked_at[pid] = time.monotonic()
            self.lock.notify_all()

    def _publish_packet(self, topic, payload, qos, response_topic, correlation, topic_alias=None):
        """A PUBLISH of the broker's and its packet identifier, counted as unacknowledged."""
        props = Properties(PacketTypes.PUBLISH)
        if response_topic is not None:
            props.ResponseTopic = response_topic
        if correlation is not None:
            props.CorrelationData = correlation
        if topic_alias is not None:
            props.TopicAlias = topic_alias
        body, pid = string(topic), 0
        if qos:
            self.next_id = pid = self.next_id % 65535 + 1
            self.unacked[pid] = qos
            self.acked_at.pop(pid, None)
            body += pid.to_bytes(2, "big")
        return packet(PUBLISH << 4 | qos << 1, body + props.pack() + payload), pid

    def publish(self, topic, payload, qos=2, response_topic=None, correlation=None, timeout=30, topic_alias=None):
        """Sends the client a message once it has room for one more under its Receive Maximum;
        its packet identifier (0 at QoS 0)."""
        with self.lock:
            deadline = time.monotonic() + timeout
            while self.conn is None or (qos and len(self.unacked) >= self.receive_max):
                left = deadline - time.monotonic()
                assert left > 0, "no room at the client"
                self.lock.wait(left)
            data, pid = self._publish_packet(topic, payload, qos, response_topic, correlation, topic_alias)
            self._send(self.conn, data)
            return pid

    def disconnect(self, reason, reason_string=None, server_reference=None):
        """Sends the client a DISCONNECT and leaves the socket open: the client is to close it."""
        props = Properties(PacketTypes.DISCONNECT)
        if reason_string is not None:
            props.ReasonString = reason_string
        if server_reference is not None:
            props.ServerReference = server_reference
        with self.lock:
            assert self.conn is not None, "no client"
            self._send(self.conn, packet(DISCONNECT << 4, bytes([reason]) + props.pack()))

    def flood(self, messages):
        """Sends every (topic, payload, qos, response topic, correlation) at once, in one write,
        whatever the client's Receive Maximum; their packet identifiers."""
        with self.lock:
            assert self.conn is not None, "no client"
            packets = [self._publish_packet(*m) for m in messages]
            self._send(self.conn, b"".join(data for data, _ in packets))
            return [pid for _, pid in packets]

    # --- what the tests read

    def wait(self, predicate, timeout=30):
        deadline = time.monotonic() + timeout
        with self.lock:
            while not predicate():
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(left)
            return True

    def publishes(self, topic_prefix=""):
        with self.lock:
            return [p for p in self.packets if p.kind == PUBLISH and p.topic.startswith(topic_prefix)]

    def drop(self):
        """Closes the client's connection, as a broker that restarts would."""
        with self.lock:
            if self.conn is not None:
                self.conn.shutdown(socket.SHUT_RDWR)

    def close(self):
        self.closed = True
        self.listener.close()
        self.drop()
