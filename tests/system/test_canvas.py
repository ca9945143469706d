"""Content pushed through the display API: curl draws a text on the front display, the desktop
brings the canvas application up for it, a draw below the priority on show is refused, and
clearing it gives the switch position's application back; the brightness is read and set."""
import re
import subprocess

from conftest import Device, read_png, wait_for


def curl(base, method, path, body=None):
    """(status, body) of one request."""
    command = ["curl", "-s", "-m", "20", "-o", "-", "-w", " %{http_code}", "-X", method, base + path]
    if body is not None:
        command += ["-H", "Content-Type: application/json", "--data-binary", body]
    out = subprocess.run(command, capture_output=True, text=True, timeout=30).stdout
    text, _, status = out.rpartition(" ")
    return int(status), text


def lit_columns(path):
    _, _, channels, rows = read_png(path)
    return {x // channels for row in rows for x, value in enumerate(row) if value}


def test_draw_shows_text_and_clear_gives_the_switch_back(firmware, data_dir, tmp_path):
    device = Device(firmware, data_dir, "--for", "180", wait_timeout=30)
    try:
        device.leave_power_on()
        found = re.search(r"Web server on 127\.0\.0\.1:(\d+)", device.console())
        assert found, device.console()
        base = "http://127.0.0.1:" + found.group(1)

        body = ('{"application_name":"weather","priority":60,"elements":[{"id":"t","type":"text",'
                '"text":"RAIN","font":"big","x":36,"y":8,"align":"center"}]}')
        assert curl(base, "POST", "/api/display/draw", body) == (200, '{"result":"OK"}\n'), device.console()
        assert device.wait_for("Starting Canvas"), device.console()

        def text_centred():
            device.ctl("screenshot", str(tmp_path / "canvas"))
            columns = lit_columns(tmp_path / "canvas" / "front.png")
            # The screenshot is 8 times the panel: the text sits around its middle column.
            return bool(columns) and min(columns) > 8 * 10 and max(columns) < 8 * 62
        assert wait_for(text_centred, 15), device.console()

        lower = body.replace('"priority":60', '"priority":20')
        assert curl(base, "POST", "/api/display/draw", lower) == (409, '{"error":"Not drawn due to low priority"}\n')
        assert curl(base, "GET", "/api/display/draw")[0] == 405

        before = device.console().count("Starting Software Power Off")
        assert curl(base, "DELETE", "/api/display/draw?application_name=weather") == (200, '{"result":"OK"}\n')
        assert wait_for(lambda: device.console().count("Starting Software Power Off") > before, 15), device.console()
        assert device.process.poll() is None

        # Brightness: manual at a value, back to automatic; anything else is refused.
        assert curl(base, "POST", "/api/display/brightness?value=40") == (200, '{"result":"OK"}\n')
        assert wait_for(lambda: curl(base, "GET", "/api/display/brightness") == (200, '{"value":"40"}\n'), 10)
        assert curl(base, "POST", "/api/display/brightness?value=auto") == (200, '{"result":"OK"}\n')
        assert wait_for(lambda: curl(base, "GET", "/api/display/brightness") == (200, '{"value":"auto"}\n'), 10)
        for bad in ("", "?value=101", "?value=-1", "?value=dim", "?value=12345"):
            assert curl(base, "POST", "/api/display/brightness" + bad) == (400, '{"error":"Bad Request"}\n'), bad
    finally:
        device.stop()
    text = device.console()
    assert "CRASH" not in text, text

