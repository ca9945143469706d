"""Every socket the firmware opens is watched, its own applications' included: a device joined to
Wi-Fi with a static address beyond loopback runs every debug application of the loader's table
(but the one that ends in a restart), each until it has tried its sending, and nothing it does
reaches past loopback unless the network layer's audit records (and refuses) it. What the audit
says is compared with what the firmware's processes asked of the kernel: the firmware runs under
strace, which sees every connect, sendto, sendmsg and sendmmsg, whichever door it came through,
and no call of them may name an address beyond loopback (a refused one never gets that far).
The test runs in a network namespace of its own with only a loopback interface, so a call that
got past the watch would still reach nobody. The device keeps an audit file of its own, so that
what it does here on purpose fails nothing around it: the one attempt expected, the adaptive
test's datagrams to the neighbour ending in .50, which nobody gave, must be in it, and nothing
else."""
import ctypes
import json
import os
import pathlib
import re
import subprocess
import time

from conftest import ROOT, Device, wait_for
from test_cli import PROMPT, tcp_session

ADDRESS, NEIGHBOUR = "192.168.77.20", "192.168.77.50"


# Applications that end the device's boot (the radio test that leaves the co-processor's test
# firmware by a restart) or its power: not run here.
NOT_RUN = {"Ble PER Test", "Power"}
# What an application logs once it has tried its first datagram or connection; the others are given
# a few seconds.
SENT = {"WiFi Adaptive Test": "Worker stopped", "HTTPS Test": "[HttpsTest]"}
OTHERS_S = 3
CLONE_NEWUSER, CLONE_NEWNET = 0x10000000, 0x40000000
TRACED = "connect,sendto,sendmsg,sendmmsg"


def debug_apps():
    """The debug applications of the loader's table, in its order."""
    table = (ROOT / "lib" / "firmware_applications_u5" / "applications.cpp").read_text()
    rows = re.search(r"TAVRIK_DEBUG_APPS\[\] = \{(.*?)\n\};", table, re.S).group(1)
    return [name for name in re.findall(r"\{\w+, \"([^\"]+)\"", rows) if name not in NOT_RUN]


def own_network():
    """Moves this process (and what it starts from now on) into a network namespace with only a
    loopback interface, as root or, elsewhere, as the root of a user namespace of its own."""
    libc = ctypes.CDLL(None, use_errno=True)
    uid, gid = os.getuid(), os.getgid()
    if os.geteuid() == 0:
        assert libc.unshare(CLONE_NEWNET) == 0, os.strerror(ctypes.get_errno())
    else:
        assert libc.unshare(CLONE_NEWUSER | CLONE_NEWNET) == 0, os.strerror(ctypes.get_errno())
        pathlib.Path("/proc/self/setgroups").write_text("deny")
        pathlib.Path("/proc/self/uid_map").write_text(f"0 {uid} 1")
        pathlib.Path("/proc/self/gid_map").write_text(f"0 {gid} 1")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def beyond_loopback(trace):
    """The calls of a strace log that name an address beyond loopback (IPv4 or IPv6)."""
    found = []
    for line in trace.splitlines():
        if not re.search(r"\b(" + TRACED.replace(",", "|") + r")\(", line):
            continue
        for address in re.findall(r'inet_addr\("([\d.]+)"\)', line):
            if not address.startswith("127."):
                found.append(line)
        for address in re.findall(r'inet_pton\(AF_INET6, "([^"]+)"', line):
            if address != "::1" and not address.startswith("::ffff:127."):
                found.append(line)
    return found


def test_the_debug_applications_reach_nothing_beyond_loopback_unseen(firmware, tmp_path):
    apps = debug_apps()
    assert set(SENT) <= set(apps), apps
    own_network()
    audit, trace = tmp_path / "audit.log", tmp_path / "strace.log"
    traced = tmp_path / "traced-firmware"
    traced.write_text(f'#!/bin/sh\nexec strace -f -qq --seccomp-bpf -e trace={TRACED} -e signal=none -o "{trace}" '
                      f'"{firmware}" "$@"\n')
    traced.chmod(0o755)
    device = Device(str(traced), tmp_path / "device", wait_timeout=60, env={"TAVRIK_NET_AUDIT": str(audit)})
    try:
        assert device.wait_for("firmware ready: WifiData"), device.console()[-3000:]
        device.leave_power_on()
        web = re.search(r"Web server on 127\.0\.0\.1:(\d+)", device.console()).group(1)
        cli = int(re.search(r"Command line on 127\.0\.0\.1:(\d+)", device.console()).group(1))
        device.ctl("wifi", "ap", "lab", "wpa2", "lab-passphrase")
        body = json.dumps({"ssid": "lab", "password": "lab-passphrase", "security": "WPA2", "ip_config": {
            "ip_method": "static", "ip_type": "ipv4", "address": ADDRESS, "mask": "255.255.255.0",
            "gateway": "192.168.77.1"}})
        joined = subprocess.run(["curl", "-s", "-m", "30", "--data-binary", body, f"http://127.0.0.1:{web}/api/wifi/connect"],
                                capture_output=True, text=True, timeout=40)
        assert joined.stdout == '{"result":"OK"}\n', joined.stdout
        status = subprocess.run(["curl", "-s", "-m", "10", f"http://127.0.0.1:{web}/api/wifi/status"],
                                capture_output=True, text=True, timeout=20).stdout
        assert json.loads(status)["ip_config"]["address"] == ADDRESS, status

        connection, session = tcp_session(cli)
        session.until(PROMPT)
        for app in apps:
            began = len(device.console())

            def since(text):
                return wait_for(lambda: text in device.console()[began:], 15)
            session.run(f'loader open "{app}"'.encode())
            assert since(f"Starting {app}"), device.console()[began:]
            # A network application has tried its first datagram or connection by the time it
            # logs its first line after the start; then it is stopped, as Back would.
            if app in SENT:
                assert since(SENT[app]), device.console()[began:]
            else:
                time.sleep(OTHERS_S)
            for _ in range(10):
                if b"App stopped successfully" in session.run(b"loader kill") or "App returned" in device.console()[began:]:
                    break
                device.ctl("key", "back", "short")
            assert since("App returned"), device.console()[began:]
        connection.close()
        # Every call the kernel saw named loopback: the watch stood at each door.
        wait_for(trace.exists, 10)
        calls = trace.read_text()
        # The trace saw calls of the firmware's that name loopback, so it was watching.
        assert re.search(r'\b(' + TRACED.replace(",", "|") + r')\(.*inet_addr\("127\.', calls), calls[-3000:]
        assert beyond_loopback(calls) == [], "past the watch: " + "; ".join(beyond_loopback(calls))
        # The datagram was refused, and the application said so and stopped sending.
        assert "UDP tx error: Network is unreachable" in device.console(), device.console()[-3000:]
        recorded = [re.sub(r" \(pid \d+\)$", "", line) for line in audit.read_text().splitlines()] \
            if audit.exists() else []
        assert set(recorded) == {f"send {NEIGHBOUR}:5000"}, recorded
    finally:
        device.stop()
