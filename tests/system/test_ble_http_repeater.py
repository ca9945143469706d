"""The Bluetooth LE HTTP repeater as a phone meets it: the simulated radio's phone (./tavrik ctl
ble) writes raw HTTP requests into the Nordic UART and reads the web server's responses from its
notifications. A phone that has not paired is refused; the phone is a remote peer to the access
rules, never the local host; a reply goes to the phone that asked or to no one."""
import json

from conftest import Device, wait_for
from test_web import curl, set_access, web_port
from test_wifi import first_boot, put_file

PHONE = "5A:0B:0C:0D:0E:0F"
STRANGER = "6B:1C:2D:3E:4F:50"


def phone_get(device, path, *headers):
    """The phone writes a GET request (the console word takes \\r \\n \\s escapes)."""
    lines = [f"GET {path} HTTP/1.1", "Host: 127.0.0.1", "Connection: close", *headers]
    text = ("\r\n".join(lines) + "\r\n\r\n").replace("\r", "\\r").replace("\n", "\\n").replace(" ", "\\s")
    device.ctl("ble", "write", "uart_rx", text)


def phone_reply(device, ending, timeout=15):
    """What the phone received on the UART's Tx once it ends with ending ("\\r" left out)."""
    wait_for(lambda: device.ctl("ble", "received").endswith(ending), timeout)
    return device.ctl("ble", "received")


def test_a_bonded_phone_reaches_the_rest_api_through_the_repeater_as_a_remote_peer(firmware, data_dir):
    device = Device(firmware, data_dir, "--for", "60", wait_timeout=30)
    try:
        assert device.wait_for("[BleSrv] \x1b[0mReady"), device.console()
    finally:
        device.stop()
    put_file(firmware, data_dir, json.dumps({"version": 1, "values": {"enabled": True}}), "/ext/apps_data/ble/settings.json")

    device = Device(firmware, data_dir, "--for", "120", wait_timeout=30)
    try:
        device.port = web_port(device)
        assert device.wait_for("coproc: ble: advertising as"), device.console()
        assert "connected (not bonded)" in device.ctl("ble", "connect", PHONE)

        phone_get(device, "/api/version")
        assert device.wait_for("Central not bonded, request refused"), device.console()[-3000:]
        assert device.ctl("ble", "received") == ""

        assert "paired and bonded" in device.ctl("ble", "pair")
        phone_get(device, "/api/version")
        reply = phone_reply(device, '{"api_semver":"17.0.0"}\n')
        assert reply.startswith("HTTP/1.1 200 OK\n"), reply
        assert reply.count("HTTP/1.1") == 1, reply

        # Access "disabled" serves the local host only: the phone gets the whitelist, no more.
        assert curl(device, "/api/nosuch").status == 404
        device.ctl("ble", "clear")
        phone_get(device, "/api/nosuch")
        assert phone_reply(device, '{"error":"Forbidden"}\n').startswith("HTTP/1.1 403 "), device.ctl("ble", "received")

        # With a key set, the phone is served when it carries the key.
        assert set_access(device, "mode=key&key=4321").status == 200
        device.ctl("ble", "clear")
        phone_get(device, "/api/nosuch", "X-API-Token: 4321")
        reply = phone_reply(device, '{"error":"Not Found"}\n')
        assert reply.startswith("HTTP/1.1 404 "), reply
    finally:
        device.stop()


def test_a_reply_belongs_to_the_phone_that_asked_even_when_another_connects_mid_relay(firmware, data_dir):
    first_boot(firmware, data_dir)
    put_file(firmware, data_dir, json.dumps({"version": 1, "values": {"enabled": True}}), "/ext/apps_data/ble/settings.json")
    device = Device(firmware, data_dir, "--for", "150", wait_timeout=30)
    try:
        assert device.wait_for("coproc: ble: advertising as"), device.console()
        device.ctl("ble", "connect", PHONE)
        assert "paired and bonded" in device.ctl("ble", "pair")
        for round in range(3):
            # A long reply (the web page's script) is under way, its delivery reports held, when
            # the phone goes and a stranger connects; the held reports then come in.
            device.ctl("ble", "txdone", "off")
            phone_get(device, "/app.js")
            assert wait_for(lambda: device.ctl("ble", "received") != "", 15), device.console()[-3000:]
            device.ctl("ble", "disconnect")
            assert "not bonded" in device.ctl("ble", "connect", STRANGER)
            device.ctl("ble", "txdone", "on")
            assert wait_for(lambda: device.console().count(", exchange dropped") > round, 15), \
                device.console()[-3000:]
            phone_get(device, "/api/version")
            assert wait_for(lambda: device.console().count("Central not bonded, request refused") > round, 15), \
                device.console()[-3000:]
            assert device.ctl("ble", "received") == "", "the stranger got the rest of the phone's reply"
            device.ctl("ble", "disconnect")

            # The phone comes back; its next request gets one whole reply and nothing else.
            device.ctl("ble", "clear")
            assert "(bonded)" in device.ctl("ble", "connect", PHONE)
            phone_get(device, "/api/version")
            reply = phone_reply(device, '{"api_semver":"17.0.0"}\n')
            assert reply.startswith("HTTP/1.1 200 OK\n") and reply.count("HTTP/1.1") == 1, (round, reply)
            device.ctl("ble", "clear")
    finally:
        device.stop()
