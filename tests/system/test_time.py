"""The clock's synchronisation against an SNTP responder on the loopback that first answers with
bogus replies (a zero transmit time, a client's packet, a time of 1990): none of them sets the
clock, the true one that follows does."""
import datetime
import json
import socket
import struct
import threading

from conftest import Device
from test_wifi import first_boot, put_file, save_home, SECRET

ERA = 2208988800


def packet(seconds, fraction=0, mode=4, stratum=2):
    head = bytes([(4 << 3) | mode, stratum]) + bytes(38)
    return head + struct.pack(">II", seconds & 0xFFFFFFFF, fraction)


class Responder:
    """Answers every request with the bogus replies, then the wall clock's time."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.requests = 0
        self.stop = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stop:
            try:
                data, peer = self.sock.recvfrom(512)
            except socket.timeout:
                continue
            if len(data) != 48 or data[0] & 7 != 3:
                continue
            self.requests += 1
            now = datetime.datetime.now(datetime.timezone.utc).timestamp()
            for reply in (packet(0), packet(int(now) + ERA, mode=3), packet(631152000 + ERA), packet(int(now) + ERA)):
                self.sock.sendto(reply, peer)

    def close(self):
        self.stop = True
        self.thread.join(timeout=5)
        self.sock.close()


def test_bogus_sntp_replies_never_set_the_clock(firmware, data_dir):
    responder = Responder()
    try:
        first_boot(firmware, data_dir)
        save_home(firmware, data_dir)
        settings = {"version": 1, "values": {"is_enabled": True, "server_address": f"udp://127.0.0.1:{responder.port}"}}
        put_file(firmware, data_dir, json.dumps(settings), "/ext/apps_data/time/settings.json")
        device = Device(firmware, data_dir, "--for", "90", wait_timeout=40)
        try:
            assert device.wait_for("Offline, rejoining the saved network"), device.console()[-4000:]
            device.ctl("wifi", "ap", "home", "wpa2", SECRET)
            # Joining asks the server; the zero transmit time would have been 2036.
            assert device.wait_for("Exact UTC time:"), device.console()[-4000:]
            console = device.console()
            year = datetime.datetime.now(datetime.timezone.utc).year
            assert f"Exact UTC time: {year}-" in console, console[-4000:]
            assert "Exact UTC time: 2036" not in console and "Exact UTC time: 1990" not in console
            assert console.count("Refused an SNTP reply of 48 bytes") >= 3, console[-4000:]
        finally:
            device.stop()
    finally:
        responder.close()
