"""The cloud link under load, with the system tests' mosquitto and paho "cloud" (tests/system/cloud.py).

pacing: one linked device streams its state (a "stream-request" with a rate limit) while a
WebSocket client presses keys far faster than the limit; the State messages that reach the cloud
per second, end to end (device -> broker -> client), against the limit (goal 1.0), and without a
limit what the chain carries.

fleet: 20 devices (4 with --short) on one machine, each linked to one broker and streaming at one
State a second; whether all stay linked and paced (goal: all), the host CPU and memory per
device and the broker's, and the broker's message rate.

Usage: cloud_bench.py FIRMWARE"""
import asyncio
import json
import os
import pathlib
import random
import re
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "system"))

import websockets  # noqa: E402

from cloud import Broker, Cloud, device_authority, join_wifi, put_ca_bundle  # noqa: E402
from conftest import Device, wait_for  # noqa: E402

SHORT = os.environ.get("TAVRIK_BENCH_SHORT") == "1"
TOKEN = "bench-token-5d1e"
CLK = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")


def cpu_seconds(pid):
    fields = pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK


def rss_mib(pid):
    return int(pathlib.Path(f"/proc/{pid}/statm").read_text().split()[1]) * PAGE / 2**20


def listener_port():
    """A free port below the ephemeral range, so that the devices' own sockets, which the system
    numbers from that range while the devices boot, never take it before the broker listens."""
    while True:
        port = random.randrange(20000, 32000)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue


class DeviceDidNotStart(Exception):
    """A device of the rig that did not come up; the text names it."""


class Rig:
    """count devices booted side by side, each with its own TLS listener (the simulated key stores'
    authorities share one name), one broker and one cloud that counts what reaches it by topic.
    Each device runs in a process group of its own; a set-up that fails part way ends what it had
    started before the failure goes on."""

    def __init__(self, firmware, count, start_timeout=180):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="tavrik-cloud-bench-"))
        self.devices, self.broker, self.cloud = [], None, None
        try:
            self._set_up(firmware, count, start_timeout)
        except BaseException:
            self.close()
            raise

    def _set_up(self, firmware, count, start_timeout):
        ports = sorted({listener_port() for _ in range(count * 2)})[:count]
        for i, port in enumerate(ports):
            data = self.dir / f"device{i}"
            data.mkdir()
            self.devices.append(Device(firmware, data, "--cloud", f"mqtts://localhost:{port}", wait_timeout=120,
                                       own_group=True))
        for i, d in enumerate(self.devices):
            if not d.wait_for("Web server on 127.0.0.1:", timeout=start_timeout):
                status = d.process.poll()
                how = f"exited with status {status}" if status is not None else f"not up within {start_timeout} s"
                last = d.console().strip().splitlines()[-1:] or ["(no console output)"]
                raise DeviceDidNotStart(f"device {i} of {count} ({d.data_dir}) did not start: {how}; "
                                        f"last console line: {last[0][-200:]}")
            d.port = int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", d.console()).group(1))
        self.broker = Broker([device_authority(d.data_dir) for d in self.devices], tls_ports=ports)
        self.cloud = Cloud(self.broker)
        self.counts, self.lock = {}, threading.Lock()
        self.cloud.client.on_message = self._count
        for d in self.devices:
            put_ca_bundle(d, self.broker.ca_pem)
            join_wifi(d, d.port)

    def _count(self, client, userdata, message):
        with self.lock:
            self.counts[message.topic] = self.counts.get(message.topic, 0) + 1

    def count(self, topic):
        with self.lock:
            return self.counts.get(topic, 0)

    def serials(self):
        return sorted(set(re.findall(r"u'DareVur device ([0-9a-f]{24})'", self.broker.log())))

    def link_all(self, timeout=180):
        """Links every device to a session of its own; the sessions' names."""
        assert wait_for(lambda: len(self.serials()) == len(self.devices), timeout), self.broker.log()[-3000:]
        sessions = []
        for i, serial in enumerate(self.serials()):
            session = f"bench-{i}"
            assert wait_for(lambda: f"devices/{serial}/down/v1/link/token" in self.broker.log(), timeout)
            self.cloud.publish(f"devices/{serial}/down/v1/link/token", json.dumps(
                {"session_id": session, "token": TOKEN, "user_id": "u", "email": "bench@example.com"}), qos=2)
            sessions.append(session)
        for s in sessions:
            assert wait_for(lambda: f"sessions/{s}/down/v1/stream-request" in self.broker.log(), timeout), s
        return sessions

    def stream(self, session, max_count, interval_s, seconds):
        topic = f"sessions/{session}/up/v1/stream/bench"
        self.cloud.publish(f"sessions/{session}/down/v1/stream-request",
                           json.dumps({"message_limits": {"max_count": max_count, "interval_s": interval_s}}),
                           response_topic=topic, expiry=seconds)
        return topic

    def close(self):
        """Ends every device's group (all asked at once, then each waited for), the cloud and the
        broker, whatever of them the set-up got to."""
        try:
            if self.cloud is not None:
                self.cloud.close()
        finally:
            for d in self.devices:
                d.send_signal(signal.SIGTERM)
            for d in self.devices:
                d.stop()
            if self.broker is not None:
                self.broker.close()
            shutil.rmtree(self.dir, ignore_errors=True)


async def press_keys(port, stop):
    """Back pressed and released as fast as the device takes it: two input updates a turn."""
    async with websockets.connect(f"ws://127.0.0.1:{port}/api/input") as ws:
        while not stop.is_set():
            await ws.send('{"back":1}')
            await ws.send('{"back":0}')
            await asyncio.sleep(0.002)


def measure_rate(rig, topic, warm_s, window_s):
    time.sleep(warm_s)
    start, t0 = rig.count(topic), time.monotonic()
    time.sleep(window_s)
    return (rig.count(topic) - start) / (time.monotonic() - t0)


def bench_pacing(firmware):
    try:
        rig = Rig(firmware, 1)
    except DeviceDidNotStart as e:
        print(f"cloud pacing: {e}")
        return False
    try:
        (session,) = rig.link_all()
        device = rig.devices[0]
        stop = threading.Event()
        presser = threading.Thread(target=lambda: asyncio.run(press_keys(device.port, stop)), daemon=True)
        presser.start()
        window = 4 if SHORT else 10
        for max_count, interval_s in ((10, 1), (50, 1), (0, 0)):
            topic = rig.stream(session, max_count, interval_s, 120)
            rate = measure_rate(rig, topic, 2, window)
            if max_count:
                pacing = max_count / interval_s
                print(f"cloud pacing: limit {pacing:.0f} State/s  received {rate:.1f} State/s  "
                      f"ratio {rate / pacing:.3f} (goal 1.0)")
            else:
                print(f"cloud pacing: no limit  received {rate:.1f} State/s (what the chain carries)")
        stop.set()
        presser.join(timeout=10)
        return True
    finally:
        rig.close()


def bench_fleet(firmware):
    count = 4 if SHORT else 20
    window = 10 if SHORT else 30
    t0 = time.monotonic()
    try:
        rig = Rig(firmware, count)
    except DeviceDidNotStart as e:
        print(f"cloud fleet: {e}")
        return False
    try:
        sessions = rig.link_all()
        print(f"cloud fleet: {count} devices booted, on Wi-Fi and linked in {time.monotonic() - t0:.0f} s")
        closed_before = [d.console().count("MQTT Connection closed") for d in rig.devices]
        topics = [rig.stream(s, 1, 1, window + 30) for s in sessions]
        time.sleep(3)
        pids = [d.process.pid for d in rig.devices]
        cpu0 = [cpu_seconds(p) for p in pids]
        broker0 = cpu_seconds(rig.broker.process.pid)
        got0 = [rig.count(t) for t in topics]
        start = time.monotonic()
        time.sleep(window)
        elapsed = time.monotonic() - start
        received = [rig.count(t) - g for t, g in zip(topics, got0)]
        rates = sorted(n / elapsed for n in received)
        cpu = [(cpu_seconds(p) - c) / elapsed for p, c in zip(pids, cpu0)]
        broker_cpu = (cpu_seconds(rig.broker.process.pid) - broker0) / elapsed
        rss = [rss_mib(p) for p in pids]
        linked = sum(1 for d, before in zip(rig.devices, closed_before)
                     if d.process.poll() is None and d.console().count("MQTT Connection closed") == before)
        # Paced: no more than one message short of one a second over the window (where the window
        # cuts the periods).
        paced = sum(1 for n in received if n >= int(elapsed) - 1)
        print(f"cloud fleet: {linked}/{count} stayed linked, {paced}/{count} paced (1 State/s); "
              f"per device {rates[0]:.2f}-{rates[-1]:.2f} State/s (median {rates[len(rates) // 2]:.2f})")
        print(f"cloud fleet: host CPU per device {sum(cpu) / count * 100:.1f} % of a core "
              f"(max {max(cpu) * 100:.1f} %), all devices {sum(cpu):.2f} cores of {os.cpu_count()}; "
              f"memory per device {sum(rss) / count:.0f} MiB resident (max {max(rss):.0f})")
        print(f"cloud fleet: broker {broker_cpu * 100:.1f} % of a core, {sum(rates):.1f} messages/s to the cloud, "
              f"{rss_mib(rig.broker.process.pid):.0f} MiB resident")
        return linked == count and paced == count
    finally:
        rig.close()


def end_on_signal(number, frame):
    """A bench that is told to stop ends like one that fails: its rigs' clean-up runs."""
    raise SystemExit(128 + number)


def main():
    for number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(number, end_on_signal)
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    for tool in ("mosquitto", "openssl"):
        if not shutil.which(tool):
            print(f"cloud: {tool} is missing")
            return 1
    ok = bench_pacing(sys.argv[1])
    ok = bench_fleet(sys.argv[1]) and ok
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
