"""The cloud side of the system tests: a mosquitto broker started on loopback (TLS 1.3 with client
certificates for devices, a plain listener for the cloud), and a "cloud" client with paho-mqtt
that plays the cloud service: it answers link requests, sends the account's token, unlinks,
and sends HTTP requests and stream requests with a response topic and correlation data."""
import json
import pathlib
import queue
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

from conftest import Device, wait_for


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def device_authority(data_dir):
    """The co-processor key store's intermediate certificate (PEM): the authority that issued the
    device's certificate. The store makes it at the first start."""
    der = pathlib.Path(data_dir) / "coproc" / "tls" / "intermediate_cert.der"
    assert wait_for(der.exists, 30), f"no key store in {data_dir}"
    result = subprocess.run(["openssl", "x509", "-inform", "DER", "-in", str(der)], capture_output=True, check=True)
    return result.stdout.decode()


class Broker:
    """mosquitto on 127.0.0.1: tls_ports take devices (TLS 1.3 only, a certificate of the
    authority given for the port required; one port per authority, as every simulated key store's
    authority bears the same name), plain_port takes the cloud."""

    def __init__(self, device_authorities, tls_port=None, tls_ports=None):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="tavrik-cloud-"))
        d = str(self.dir)
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
                "-subj", "/CN=Test Cloud CA", "-keyout", "ca.key", "-out", "ca.crt", cwd=d)
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=localhost",
                "-keyout", "server.key", "-out", "server.csr", cwd=d)
        (self.dir / "san.ext").write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
                "-days", "2", "-extfile", "san.ext", "-out", "server.crt", cwd=d)
        for i, authority in enumerate(device_authorities):
            (self.dir / f"devices{i}.pem").write_text(authority)
        self.ca_pem = (self.dir / "ca.crt").read_text()
        self.process = None
        self.tls_ports = tls_ports or [tls_port or free_port()]
        self.tls_port, self.plain_port = self.tls_ports[0], free_port()
        self.start()

    def start(self):
        d = self.dir
        conf = ("per_listener_settings false\nallow_anonymous true\npersistence false\n"
                "log_dest stderr\nlog_type all\nconnection_messages true\n"
                # Each message goes out at once, as the cloud sends it (no wait for an acknowledgement).
                "set_tcp_nodelay true\n")
        for i, port in enumerate(self.tls_ports):
            conf += (f"listener {port} 127.0.0.1\ncafile {d}/devices{i}.pem\ncertfile {d}/server.crt\n"
                     f"keyfile {d}/server.key\nrequire_certificate true\ntls_version tlsv1.3\n")
        (d / "broker.conf").write_text(conf + f"listener {self.plain_port} 127.0.0.1\n")
        subprocess.run(["chmod", "-R", "a+rX", str(d)], check=True)
        self.log_file = open(d / "broker.log", "ab")
        self.process = subprocess.Popen(["mosquitto", "-c", str(d / "broker.conf")], stdout=self.log_file,
                                        stderr=subprocess.STDOUT)
        ports = self.tls_ports + [self.plain_port]
        assert wait_for(lambda: all(self._listening(p) for p in ports), 30), self.log()

    @staticmethod
    def _listening(port):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            return False

    @property
    def device_url(self):
        return f"mqtts://localhost:{self.tls_port}"

    def log(self):
        return (self.dir / "broker.log").read_text(errors="replace")

    def wait_log(self, text, timeout=30, since=0):
        return wait_for(lambda: text in self.log()[since:], timeout)

    def pause(self):
        """The broker stops answering but keeps its connections: half-open from the device's side."""
        self.process.send_signal(signal.SIGSTOP)

    def resume(self):
        self.process.send_signal(signal.SIGCONT)

    def stop(self):
        if self.process and self.process.poll() is None:
            self.resume()
            self.process.terminate()
            self.process.wait(timeout=10)
        self.process = None
        self.log_file.close()

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class Cloud:
    """The cloud service on the broker's plain listener: every message it hears goes into a queue."""

    def __init__(self, broker, name="cloud"):
        self.messages = queue.Queue()
        self.client = mqtt.Client(client_id=name, protocol=mqtt.MQTTv5)
        self.client.on_message = lambda client, userdata, message: self.messages.put(message)
        self.connected = False

        # Also after the broker came back: the session is clean, so the subscription is made again.
        def on_connect(client, userdata, flags, reason, properties=None):
            client.subscribe("#", qos=1)
            self.connected = True

        self.client.on_connect = on_connect
        self.client.on_disconnect = lambda *args: setattr(self, "connected", False)
        self.client.reconnect_delay_set(min_delay=1, max_delay=2)
        self.client.connect("127.0.0.1", broker.plain_port)
        self.client.loop_start()
        assert wait_for(lambda: self.connected, 30)

    def subscribe(self, topic, qos=1):
        result, mid = self.client.subscribe(topic, qos=qos)
        assert result == mqtt.MQTT_ERR_SUCCESS

    def publish(self, topic, payload, qos=1, response_topic=None, correlation=None, expiry=None):
        props = Properties(PacketTypes.PUBLISH)
        if response_topic is not None:
            props.ResponseTopic = response_topic
        if correlation is not None:
            props.CorrelationData = correlation
        if expiry is not None:
            props.MessageExpiryInterval = expiry
        info = self.client.publish(topic, payload, qos=qos, properties=props)
        info.wait_for_publish(10)

    def expect(self, pattern, timeout=30):
        """The next message whose topic matches the regular expression; others are passed over."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                message = self.messages.get(timeout=max(0.01, deadline - time.monotonic()))
            except queue.Empty:
                break
            if re.fullmatch(pattern, message.topic):
                return message
        raise AssertionError(f"no message on {pattern} within {timeout} s")

    def drain(self):
        while not self.messages.empty():
            self.messages.get()

    def close(self):
        self.client.loop_stop()
        self.client.disconnect()


def device_serial(broker, timeout=30):
    """The device's serial, from the broker's record of its login ("DareVur device <serial>")."""
    found = {}

    def seen():
        m = re.search(r"u'DareVur device ([0-9a-f]{24})'", broker.log())
        if m:
            found["serial"] = m.group(1)
        return bool(m)

    assert wait_for(seen, timeout), broker.log()[-3000:]
    return found["serial"]


def put_files(device, files):
    """Lays files ({path on the eMMC: text}) through the device's command line on the local host,
    making their folders first and replacing what was there (writes append); None only removes."""
    from test_cli import PROMPT, tcp_session

    port = int(re.search(r"Command line on 127\.0\.0\.1:(\d+)", device.console()).group(1))
    connection, session = tcp_session(port)
    session.until(PROMPT)
    for path, text in files.items():
        session.run(b"storage mkdir " + path.rsplit("/", 1)[0].encode())
        session.run(b"storage remove " + path.encode())
        if text is None:
            continue
        data = text.encode()
        session.write(b"storage write_chunk %s %d\r" % (path.encode(), len(data)) + data)
        session.until(b"Ready\r\n")
        session.until(PROMPT)
        stat = session.run(b"storage stat " + path.encode())
        assert stat == b"File, size: %db\r\n" % len(data), (path, stat)
    connection.close()


def put_ca_bundle(device, pem):
    """Lays the CA bundle on the device's eMMC."""
    put_files(device, {"/ext/apps_assets/ca/cacert.pem": pem})


def join_wifi(device, port, secret="cloud-link-pass-1"):
    """Puts an access point in range and joins it through the REST API, as a person would."""
    device.ctl("wifi", "ap", "office", "wpa2", secret, "rssi", "-50")
    body = json.dumps({"ssid": "office", "password": secret, "security": "WPA2", "ip_config": {"ip_method": "dhcp"}})
    result = subprocess.run(["curl", "-s", "-m", "30", "-X", "POST", "--data-binary", body,
                             f"http://127.0.0.1:{port}/api/wifi/connect"], capture_output=True, text=True, timeout=40)
    assert result.stdout == '{"result":"OK"}\n', result.stdout


def leave_wifi(device, port):
    result = subprocess.run(["curl", "-s", "-m", "30", "-X", "POST", f"http://127.0.0.1:{port}/api/wifi/disconnect"],
                            capture_output=True, text=True, timeout=40)
    assert result.stdout == '{"result":"OK"}\n', result.stdout


def device_on_plain_link(firmware, data_dir, broker):
    """A device whose cloud is a plain (mqtt://) broker on loopback (broker.port), booted, its web
    port known (device.port), on Wi-Fi, once the broker has seen its CONNECT."""
    device = Device(firmware, data_dir, "--cloud", f"mqtt://127.0.0.1:{broker.port}", wait_timeout=60)
    assert device.wait_for("Startup complete", timeout=60), device.console()[-3000:]
    assert device.wait_for("Web server on 127.0.0.1:", timeout=60), device.console()[-3000:]
    device.port = int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", device.console()).group(1))
    # A plain link reads no authority from it, but the link waits for the bundle all the same.
    put_ca_bundle(device, "no authority is needed on a plain link\n")
    join_wifi(device, device.port)
    assert broker.wait(lambda: broker.connects, 60), device.console()[-3000:]
    return device
