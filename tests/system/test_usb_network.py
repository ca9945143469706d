"""The USB network as the computer at the other end of the cable meets it, with the network's
address set to a loopback one (127.0.6.20): a lease address talking to that address while the
cable is mounted and awake is the USB computer, trusted by the REST API and the command-line port;
other addresses, a lease address talking to another interface (127.0.0.1), and every peer while
the cable is unplugged or suspended are not; dig asks the mDNS responder and iperf measures
through the iperf server."""
import re
import socket
import subprocess

import pytest

from conftest import Device, read_until, wait_for

ADDRESS = "127.0.6.20"
LEASES = ["127.0.6.21", "127.0.6.22", "127.0.6.23"]
ON_LINK_NOT_LEASED = "127.0.6.30"
WIFI_PEER = "127.0.0.2"
SETTINGS = '{"hostname": "desk", "ip": "%s", "netmask": "255.255.255.0"}' % ADDRESS
NOT_HERE = b"The command line is not open to this network\r\n"


def port_of(device, line):
    pattern = re.escape(line) + r"(\d+)"
    assert device.wait_for(line, timeout=60), device.console()[-3000:]
    return int(re.search(pattern, device.console()).group(1))


def curl(port, path, source, method="GET", data=None, host="127.0.0.1"):
    args = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", "--interface", source,
            "-X", method]
    if data is not None:
        args += ["--data-binary", data]
    args.append(f"http://{host}:{port}{path}")
    result = subprocess.run(args, capture_output=True, text=True, timeout=20)
    assert result.returncode == 0, (args, result.stderr)
    return int(result.stdout)


def greeting(port, source, host=ADDRESS):
    """What the command-line port at host says to a connection from source: up to the first
    prompt, or everything until it closes the connection."""
    with socket.create_connection((host, port), timeout=20, source_address=(source, 0)) as s:
        text = b""
        while not text.endswith(b">: "):
            chunk = s.recv(4096)
            if not chunk:
                break
            text += chunk
        return text


def dig(port, name, rrtype):
    result = subprocess.run(
        ["dig", "-p", str(port), f"@{ADDRESS}", "+notcp", "+norecurse", "+tries=1", "+time=3", name, rrtype],
        capture_output=True, text=True, timeout=30)
    return result.stdout


@pytest.fixture(scope="module")
def device(tmp_path_factory, firmware):
    data_dir = tmp_path_factory.mktemp("usbnet")
    first = Device(firmware, data_dir)
    try:
        web = port_of(first, "Web server on 127.0.0.1:")
        for folder in ("/ext/data", "/ext/data/settings"):
            assert curl(web, "/api/storage/mkdir?path=" + folder, "127.0.0.1", method="POST") == 200
        path = "/ext/data/settings/usb_network_settings.json"
        assert curl(web, "/api/storage/write?path=" + path, "127.0.0.1", method="POST", data=SETTINGS) == 200
    finally:
        first.stop()
    d = Device(firmware, data_dir)
    d.web = port_of(d, "Web server on 127.0.0.1:")
    d.cli = port_of(d, "Command line on 127.0.0.1:")
    d.usb_web = port_of(d, f"Web server on {ADDRESS}:")
    d.usb_cli = port_of(d, f"Command line on {ADDRESS}:")
    d.mdns = port_of(d, f"mDNS responder on {ADDRESS}:")
    d.iperf = port_of(d, f"iperf server on {ADDRESS}:")
    yield d
    d.stop()
    print(d.console()[-6000:])


def usb_rest(device, source):
    return curl(device.usb_web, "/api/storage/status", source, host=ADDRESS)


def trusted(device):
    """Whether the computer on the cable is trusted now: the REST API and the command-line port
    both let its first lease address in. A cable plugged in again is trusted only once the device
    has mounted it again, a moment later."""
    return usb_rest(device, LEASES[0]) == 200 and b"Welcome" in greeting(device.usb_cli, LEASES[0])


def test_rest_api_trusts_the_lease_addresses_at_the_usb_address_only(device):
    for source in LEASES:
        assert usb_rest(device, source) == 200, source
    for source in (ON_LINK_NOT_LEASED, WIFI_PEER):
        assert usb_rest(device, source) == 403, source
    # A lease address that reaches the device at another interface is not on the cable.
    for source in LEASES:
        assert curl(device.web, "/api/storage/status", source) == 403, source


def test_command_line_port_is_open_to_the_computer_on_the_cable(device):
    assert b"Welcome to MIVO Bar" in greeting(device.usb_cli, LEASES[1])
    assert greeting(device.usb_cli, ON_LINK_NOT_LEASED) == NOT_HERE
    assert greeting(device.usb_cli, WIFI_PEER) == NOT_HERE
    assert greeting(device.cli, LEASES[1], host="127.0.0.1") == NOT_HERE


def test_no_trust_while_the_cable_is_unplugged_or_suspended(device):
    def refused():
        return usb_rest(device, LEASES[0]) == 403 and greeting(device.usb_cli, LEASES[0]) == NOT_HERE

    assert trusted(device)
    assert device.ctl("usb", "suspend").strip() == "USB bus suspended"
    try:
        assert wait_for(refused, timeout=20)
    finally:
        device.ctl("usb", "resume")
    assert wait_for(lambda: trusted(device), timeout=20)
    device.ctl("usb", "unplug")
    try:
        assert wait_for(refused, timeout=20)
    finally:
        device.ctl("usb", "plug")
    assert wait_for(lambda: trusted(device), timeout=20)


def test_mdns_names_the_device_and_its_web_service(device):
    a = dig(device.mdns, "desk.local", "A")
    assert re.search(r"^desk\.local\.\s+\d+\s+IN\s+A\s+127\.0\.6\.20$", a, re.M), a
    ptr = dig(device.mdns, "_http._tcp.local", "PTR")
    assert re.search(r"^_http\._tcp\.local\.\s+\d+\s+IN\s+PTR\s+httpd\._http\._tcp\.local\.$", ptr, re.M), ptr
    assert re.search(r"IN\s+SRV\s+0 0 80 desk\.local\.$", ptr, re.M), ptr
    assert re.search(r'IN\s+TXT\s+"path=/"$', ptr, re.M), ptr
    # Upper case asks for the same name; another name gets no answer at all.
    assert "127.0.6.20" in dig(device.mdns, "DESK.local", "A")
    other = dig(device.mdns, "printer.local", "A")
    assert "ANSWER SECTION" not in other and "timed out" in other, other


def test_iperf_measures_through_the_iperf_server(device):
    result = subprocess.run(
        ["iperf", "-c", ADDRESS, "-p", str(device.iperf), "-B", LEASES[0], "-t", "1", "-f", "k"],
        capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    assert re.search(r"\d+ Kbits/sec", result.stdout), result.stdout
    assert device.wait_for("iperf: ", timeout=20)
    sent = int(re.search(r"iperf: (\d+) bytes", device.console()).group(1))
    assert sent > 0


def test_the_computer_suspends_and_resumes_the_bus(device):
    assert device.ctl("usb", "suspend").strip() == "USB bus suspended"
    assert device.ctl("usb", "resume").strip() == "USB bus resumed"
    device.ctl("usb", "unplug")
    try:
        refused = device.ctl_result("usb", "suspend")
        assert refused.returncode != 0 and "not mounted" in refused.stdout + refused.stderr
    finally:
        device.ctl("usb", "plug")
    assert wait_for(lambda: trusted(device), timeout=20)


def read_until_closed(s, seconds):
    """Whether the device closes the connection within the time (what it sends meanwhile is read
    and dropped)."""
    s.settimeout(seconds)
    try:
        while s.recv(65536):
            pass
        return True
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


def test_sessions_and_streams_the_cable_opened_end_when_it_is_unplugged(device):
    """What the computer on the cable opened while trusted does not outlive the trust: a
    command-line session and a status stream end when the cable is unplugged."""
    assert wait_for(lambda: trusted(device), timeout=20)
    session = socket.create_connection((ADDRESS, device.usb_cli), timeout=20, source_address=(LEASES[2], 0))
    stream = socket.create_connection((ADDRESS, device.usb_web), timeout=20, source_address=(LEASES[2], 0))
    try:
        read_until(session, b">: ")
        stream.sendall(b"GET /api/status/ws HTTP/1.1\r\nHost: " + ADDRESS.encode() + b"\r\nUpgrade: websocket\r\n"
                       b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                       b"Sec-WebSocket-Version: 13\r\n\r\n")
        head = read_until(stream, b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.1 101"), head
        # Still trusted: both stay open.
        assert not read_until_closed(session, 2) and not read_until_closed(stream, 1)
        device.ctl("usb", "unplug")
        try:
            assert read_until_closed(session, 20)
            assert read_until_closed(stream, 20)
        finally:
            device.ctl("usb", "plug")
        assert device.wait_for("the USB cable no longer carries it", timeout=10), device.console()[-3000:]
    finally:
        session.close()
        stream.close()
