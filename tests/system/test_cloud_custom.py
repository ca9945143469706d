"""The Custom broker profile over TLS: the device presents the certificate, authority and key laid
in the MQTT service's assets folder (not the key store's), so a mosquitto that takes only
certificates of that authority lets it in, and one that takes another authority's does not; a
key that does not match the certificate, or a missing file, stops the attempt on the device."""
import pathlib
import re
import shutil
import subprocess
import tempfile

import pytest

from cloud import Broker, free_port, join_wifi, openssl, put_ca_bundle, put_files
from conftest import Device, wait_for

ASSETS = "/ext/apps_assets/mqtt/"


def authority(d, name):
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2",
            "-subj", f"/CN={name}", "-keyout", f"{name}.key", "-out", f"{name}.crt", cwd=d)
    return (pathlib.Path(d) / f"{name}.crt").read_text()


def device_certificate(d, issuer, name):
    """A device key and a certificate for it issued by the authority issuer: (cert, key) as PEM."""
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", f"/CN={name}",
            "-keyout", f"{name}.key", "-out", f"{name}.csr", cwd=d)
    openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{issuer}.crt", "-CAkey", f"{issuer}.key",
            "-CAcreateserial", "-days", "2", "-out", f"{name}.crt", cwd=d)
    return (pathlib.Path(d) / f"{name}.crt").read_text(), (pathlib.Path(d) / f"{name}.key").read_text()


@pytest.fixture(scope="module")
def rig(tmp_path_factory, firmware):
    keys = tempfile.mkdtemp(prefix="tavrik-custom-")
    ours, other = authority(keys, "custom-ca"), authority(keys, "other-ca")
    cert, key = device_certificate(keys, "custom-ca", "bar-device")
    _, stray_key = device_certificate(keys, "custom-ca", "stray")
    # Development and Production point at a port where nothing listens.
    device = Device(firmware, tmp_path_factory.mktemp("custom"), "--cloud", f"mqtts://localhost:{free_port()}",
                    wait_timeout=60)
    assert device.wait_for("Web server on 127.0.0.1:", timeout=60), device.console()[-3000:]
    device.port = int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", device.console()).group(1))
    broker = Broker([ours, other], tls_ports=[free_port(), free_port()])
    put_ca_bundle(device, broker.ca_pem)
    put_files(device, {ASSETS + "device.crt": cert, ASSETS + "signing-ca.crt": ours, ASSETS + "device.key": key})
    join_wifi(device, device.port)
    yield device, broker, {"key": key, "stray_key": stray_key, "cert": cert, "custom_ca": ours,
                           "other_ca": other, "broker_ca": broker.ca_pem}
    device.stop()
    broker.close()
    shutil.rmtree(keys, ignore_errors=True)
    console = device.console()
    assert "PRIVATE KEY" not in console and key.splitlines()[1] not in console


def use_broker(device, url):
    result = subprocess.run(["curl", "-s", "-m", "30", "-X", "POST",
                             f"http://127.0.0.1:{device.port}/api/account/profile?profile=custom&custom_url={url}"],
                            capture_output=True, text=True, timeout=40)
    assert result.stdout == '{"result":"OK"}\n', result.stdout


def test_the_laid_certificate_gets_in_where_its_authority_is_taken(rig):
    device, broker, _ = rig
    connected = device.console().count("MQTT Connected")
    use_broker(device, f"mqtts://localhost:{broker.tls_ports[0]}")
    assert wait_for(lambda: device.console().count("MQTT Connected") > connected, 60), device.console()[-3000:]
    assert f"on port {broker.tls_ports[0]}." in broker.log()
    assert re.search(r"New client connected from 127\.0\.0\.1:\d+ as darevur-[0-9a-f]{16} \(p5", broker.log())


def test_a_broker_of_another_authority_refuses_it(rig):
    device, broker, _ = rig
    port = broker.tls_ports[1]
    before = broker.log().count(f"on port {port}.")
    connected = device.console().count("MQTT Connected")
    use_broker(device, f"mqtts://localhost:{port}")
    # Two attempts refused in the handshake, and none let in.
    assert wait_for(lambda: broker.log().count(f"on port {port}.") >= before + 2, 60), broker.log()[-3000:]
    assert "certificate verify failed" in broker.log() or "unknown ca" in broker.log(), broker.log()[-3000:]
    assert device.console().count("MQTT Connected") == connected


CA_BUNDLE = "/ext/apps_assets/ca/cacert.pem"


@pytest.mark.parametrize("files, line", [
    ({ASSETS + "device.key": "stray_key"}, "Setup error"),
    ({ASSETS + "device.key": None}, "Key file error"),
    ({ASSETS + "device.crt": None}, "Cert file error"),
    ({ASSETS + "signing-ca.crt": None}, "Cert file error"),
    # The broker's certificate is not one the bundle's authority issued: the device refuses it.
    ({CA_BUNDLE: "other_ca"}, "TLS: peer certificate refused"),
])
def test_files_that_do_not_make_a_credential_stop_the_attempt_on_the_device(rig, files, line):
    device, broker, secrets = rig
    port = broker.tls_ports[0]
    connected = device.console().count("MQTT Connected")
    use_broker(device, f"mqtts://localhost:{port}")
    assert wait_for(lambda: device.console().count("MQTT Connected") > connected, 60), device.console()[-3000:]
    for name, value in files.items():
        put_files(device, {name: secrets[value] if value else None})
    mark, since = len(device.console()), len(broker.log())
    use_broker(device, f"mqtts://localhost:{port}")
    assert wait_for(lambda: device.console()[mark:].count(line) >= 2, 60), device.console()[mark:][-3000:]
    assert "MQTT Connected" not in device.console()[mark:]
    assert "New client connected" not in broker.log()[since:]
    put_files(device, {ASSETS + "device.crt": secrets["cert"], ASSETS + "device.key": secrets["key"],
                       ASSETS + "signing-ca.crt": secrets["custom_ca"], CA_BUNDLE: secrets["broker_ca"]})
