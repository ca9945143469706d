"""The device's web page in a real browser (headless Chromium driven by Selenium), as a person
uses it: the two displays drawn from the screen stream, the keys and the switch, the Mivo timer.

The device runs on real time here: the browser and the stream's heartbeat live on the wall
clock, and virtual time would race ahead of them whenever the device waits."""
import base64
import json
import subprocess
import re
import urllib.request

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

from conftest import Device, read_png, wait_for
from test_mivo import shows

# Generous: CI runs the suite on two loaded cores, the page polls once a second.
WAIT = 45


@pytest.fixture(scope="module")
def device(tmp_path_factory, firmware):
    d = Device(firmware, tmp_path_factory.mktemp("webpage"), "--for", "900", wait_timeout=60)
    assert d.wait_for("Web server on 127.0.0.1:"), d.console()[-3000:]
    d.port = int(re.search(r"Web server on 127\.0\.0\.1:(\d+)", d.console()).group(1))
    yield d
    d.stop()
    # Shown by pytest when a test failed.
    print(d.console()[-6000:])


@pytest.fixture(scope="module")
def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1200,900"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_script_timeout(WAIT)
    yield driver
    driver.quit()


@pytest.fixture(scope="module")
def page(device, browser):
    browser.get(f"http://127.0.0.1:{device.port}/")
    return browser


def until(driver, condition, message):
    return WebDriverWait(driver, WAIT, poll_frequency=0.2).until(lambda d: condition(), message)


# Stream frames as the device's encoder may send them, and what the page makes of them: the
# bytes, or None for a frame it must drop rather than draw.
RLE_CASES = [
    ("literal blocks", [0x82, 1, 2, 3, 4], 2, 4, [1, 2, 3, 4]),
    ("repeated block", [4, 7, 8], 2, 8, [7, 8] * 4),
    ("repeat then literal", [3, 9, 9, 9, 0x81, 1, 2, 3], 3, 12, [9, 9, 9] * 3 + [1, 2, 3]),
    ("literal then repeat", [0x81, 5, 6, 3, 0, 0], 2, 8, [5, 6, 0, 0, 0, 0, 0, 0]),
    ("a repeat past the frame", [5, 1, 1], 2, 8, None),
    ("a literal past the frame", [0x83, 1, 2, 3, 4, 5, 6], 2, 4, None),
    ("a literal cut short", [0x82, 1, 2, 3], 2, 4, None),
    ("a repeat without its block", [4, 1], 2, 8, None),
    ("too little for the frame", [2, 1, 1], 2, 8, None),
    ("nothing", [], 2, 4, None),
]


def test_stream_frames_decoded_or_dropped(page):
    results = page.execute_script(
        "return arguments[0].map(([data, block, size]) => {"
        "  const out = rleDecode(new Uint8Array(data), block, size);"
        "  return out === null ? null : Array.from(out); });",
        [[data, block, size] for _, data, block, size, _ in RLE_CASES])
    for (name, _, _, _, expected), got in zip(RLE_CASES, results):
        assert got == expected, name


def test_raw_frames_become_pixels(page):
    # Front: blue, green, red bytes; back: the even pixel in the low nibble.
    front, back = page.execute_script(
        "const f = new Uint8Array(72 * 16 * 3); f.set([10, 20, 30, 1, 2, 3]);"
        "const b = new Uint8Array(80 * 80); b.set([0xf1, 0x07]);"
        "return [Array.from(frameToRgba(DISPLAYS[0], f).slice(0, 12)),"
        "        Array.from(frameToRgba(DISPLAYS[1], b).slice(0, 16))];")
    assert front == [30, 20, 10, 255, 3, 2, 1, 255, 0, 0, 0, 255]
    assert back == [17, 17, 17, 255, 255, 255, 255, 255, 119, 119, 119, 255, 0, 0, 0, 255]


def test_page_reads_the_api_version(page):
    version = page.find_element(By.ID, "version")
    until(page, lambda: version.text == "API version: 17.0.0", version.text)


def api_get(device, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{device.port}{path}", timeout=20) as reply:
        return json.loads(reply.read())


def click(page, selector):
    page.find_element(By.CSS_SELECTOR, selector).click()


def test_switch_and_keys_bring_up_the_switch_application(device, page):
    """From the first boot's power-on screen: the switch to Mivo, then Start. The power-on screen
    takes Start only once the desktop has asked it to stop, which cannot be seen from outside:
    press again, as a person would, until the application comes."""
    assert device.wait_for("Starting Power On"), device.console()[-3000:]
    click(page, '.switch [data-key="mivo"]')
    until(page, lambda: page.find_element(By.CSS_SELECTOR, '.switch [data-key="mivo"]')
          .get_attribute("aria-pressed") == "true", "the switch position taken")
    # Start goes over the input socket (held while the pointer holds it) once that is open.
    until(page, lambda: page.execute_script("return document.querySelector('.keys [data-key=start]') !== null"),
          "keys")
    for _ in range(15):
        click(page, '.keys [data-key="start"]')
        if device.wait_for("Starting Mivo", timeout=2):
            break
    assert "Starting Mivo" in device.console(), device.console()[-3000:]


def timer_shows(page, phase, paused):
    """Whether the timer panel shows the phase text (paused or not) and, when counting, a time."""
    box = page.find_element(By.ID, "timer")
    return (page.find_element(By.ID, "timer-phase").text == phase
            and box.get_attribute("data-paused") == paused)


def test_timer_controls_run_the_device_timer(device, page, tmp_path):
    """The Mivo profile started from its card counts on the device, which brings its timer up in
    front of the start menu; Pause, Resume, Next phase and Stop each change the device's run, and
    the panel follows; after the stop the device shows its start menu again."""
    profile = api_get(device, "/api/mivo/profiles/mivo")
    work_phases = profile["timer_settings"]["interval_work_cycles_count"]
    title = profile["title"]
    card = page.find_element(By.CSS_SELECTOR, '.profile[data-slot="mivo"]')
    until(page, lambda: card.find_element(By.CLASS_NAME, "profile-title").text == title, "the profile's card")

    def device_run():
        return api_get(device, "/api/mivo/snapshot")["snapshot"]

    card.find_element(By.CLASS_NAME, "profile-start").click()
    until(page, lambda: device_run()["type"] == "INTERVAL" and not device_run()["is_paused"], "started")
    run = device_run()
    assert run["card_id"] == profile["id"] and run["current_interval"] == 0
    until(page, lambda: timer_shows(page, f"Work 1 of {work_phases}", "false"), "the panel's running phase")
    assert wait_for(lambda: shows(device, tmp_path / "started", "work"), WAIT), "the device shows the timer"
    left = page.find_element(By.ID, "timer-left").text
    minutes, seconds = map(int, left.split(":"))
    assert 0 < minutes * 60 + seconds <= profile["timer_settings"]["interval_work_ms"] // 1000, left

    click(page, "#timer-pause")
    until(page, lambda: device_run()["is_paused"], "paused on the device")
    until(page, lambda: timer_shows(page, f"Work 1 of {work_phases} (paused)", "true"), "the panel paused")
    assert page.find_element(By.ID, "timer-pause").text == "Resume"

    click(page, "#timer-pause")
    until(page, lambda: not device_run()["is_paused"], "counting again on the device")
    until(page, lambda: timer_shows(page, f"Work 1 of {work_phases}", "false"), "the panel counting")

    click(page, "#timer-skip")
    until(page, lambda: device_run()["current_interval"] == 1, "the rest phase on the device")
    rest = device_run()
    assert rest["current_interval_time_left_ms"] <= profile["timer_settings"]["interval_rest_ms"]
    until(page, lambda: timer_shows(page, f"Rest 1 of {work_phases - 1}", "false"), "the panel's rest")

    # A stop reaches the device as a not-started snapshot, which ends the run there: the device
    # reports it, and a page loaded afresh shows no run either.
    click(page, "#timer-stop")
    until(page, lambda: timer_shows(page, "Not started", ""), "the panel stopped")
    assert page.find_element(By.ID, "timer-pause").get_attribute("disabled")
    assert device_run()["type"] == "NOT_STARTED"
    assert wait_for(lambda: shows(device, tmp_path / "stopped", "start"), WAIT), "the start menu back"
    page.refresh()
    until(page, lambda: timer_shows(page, "Not started", ""), "a page loaded afresh")
    assert page.find_element(By.ID, "timer-stop").get_attribute("disabled")


def test_the_wheel_buttons_turn_it_the_way_they_say(device, page):
    """The input API's "up" and "down" are crossed; the page's ▲ Up and ▼ Down turn the wheel up
    and down, held over the socket (a mouse) as clicked without it (the keyboard: one request)."""
    for pointer in (True, False):
        for button, turned, other in (("up", "InputKeyUp", "InputKeyDown"), ("down", "InputKeyDown", "InputKeyUp")):
            before = device.console()
            element = page.find_element(By.CSS_SELECTOR, f'.keys [data-key="{button}"]')
            if pointer:
                element.click()
            else:
                page.execute_script("arguments[0].focus()", element)
                ActionChains(page).send_keys(Keys.ENTER).perform()
            assert wait_for(lambda: device.console().count(f"{turned} InputTypeShort") >
                            before.count(f"{turned} InputTypeShort"), WAIT), (button, pointer)
            assert device.console().count(f"{other} InputTypePress") == before.count(f"{other} InputTypePress"), \
                (button, pointer)


def test_a_held_key_is_held_on_the_device(device, page):
    """Over the input socket a key stays down while the pointer holds it: a long press."""
    longs = device.console().count("InputKeyBack InputTypeLong")
    button = page.find_element(By.CSS_SELECTOR, '.keys [data-key="back"]')
    ActionChains(page).click_and_hold(button).perform()
    try:
        assert device.wait_for("InputKeyBack InputTypeLong") and \
            device.console().count("InputKeyBack InputTypeLong") > longs, device.console()[-2000:]
    finally:
        ActionChains(page).release(button).perform()
    assert device.console().count("InputKeyBack InputTypeRelease") >= 1



# Changes made in a profile's card, and the timer settings the device then keeps.
PROFILE_EDITS = [
    ({"type": "SIMPLE", "total": "30"}, {"type": "SIMPLE", "total_time_ms": 1800000}),
    ({"type": "INTERVAL", "work": "25", "rest": "10", "cycles": "4", "autostart": True},
     {"type": "INTERVAL", "interval_work_ms": 1500000, "interval_rest_ms": 600000,
      "interval_work_cycles_count": 4, "is_autostart_enabled": True}),
    ({"type": "INFINITE"}, {"type": "INFINITE"}),
]


def test_a_profile_changed_in_its_card_is_kept_by_the_device(device, page):
    card = page.find_element(By.CSS_SELECTOR, '.profile[data-slot="custom"]')
    until(page, lambda: card.find_element(By.CLASS_NAME, "profile-title").text != "", "the profile's card")
    card.find_element(By.TAG_NAME, "summary").click()
    before = api_get(device, "/api/mivo/profiles/custom")
    for edit, kept in PROFILE_EDITS:
        Select(card.find_element(By.NAME, "type")).select_by_value(edit["type"])
        for name in ("total", "work", "rest", "cycles"):
            if name in edit:
                field = card.find_element(By.NAME, name)
                field.clear()
                field.send_keys(edit[name])
        box = card.find_element(By.NAME, "autostart")
        if "autostart" in edit and box.is_selected() != edit["autostart"]:
            box.click()
        card.find_element(By.CLASS_NAME, "profile-save").click()
        until(page, lambda: api_get(device, "/api/mivo/profiles/custom")["timer_settings"] == kept, str(kept))
        after = api_get(device, "/api/mivo/profiles/custom")
        # The rest of the profile stays; its stamp moves on, so the device took it as newer.
        assert {k: v for k, v in after.items() if k not in ("timer_settings", "profile_timestamp_ms")} == \
            {k: v for k, v in before.items() if k not in ("timer_settings", "profile_timestamp_ms")}
        assert after["profile_timestamp_ms"] > before["profile_timestamp_ms"]
        before = after
    until(page, lambda: card.find_element(By.CLASS_NAME, "profile-summary").text == "no time limit", "the summary")


STILL_CONTENT = ('{"application_name":"web_page_test","priority":60,"elements":['
                 '{"id":"f","type":"text","text":"LEAF","font":"big","x":36,"y":8,"align":"center",'
                 '"color":"#FF8020FF"},'
                 '{"id":"b","type":"text","text":"TIDE 17","font":"big","x":80,"y":40,"align":"center",'
                 '"display":"back"}]}')


def canvas_pixels(page, name):
    """The canvas's RGBA bytes and how many frames the page has drawn on it."""
    data, frames = page.execute_script(
        "const c = document.getElementById(arguments[0]);"
        "const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
        "return [btoa(String.fromCharCode.apply(null, d)), Number(c.dataset.frames)];", name)
    return base64.b64decode(data), frames


def front_agrees(canvas, rows):
    """The LED matrix shows each frame-buffer value through the brightness and a gamma curve, the
    same for every channel (8 x 8 screen pixels an LED): the picture agrees with the canvas when
    one increasing curve through black maps every canvas value to the screenshot's."""
    curve = {0: 0}
    for y in range(16):
        for x in range(72):
            for c in range(3):
                value, shown = canvas[(y * 72 + x) * 4 + c], rows[y * 8][x * 24 + c]
                if curve.setdefault(value, shown) != shown:
                    return False
    shown = [curve[v] for v in sorted(curve)]
    return shown == sorted(shown) and len(curve) > 2


def back_agrees(canvas, rows):
    """The OLED shows the 16 grey levels as they stand (4 x 4 screen pixels a pixel)."""
    return any(canvas) and all(canvas[(y * 160 + x) * 4] == rows[y * 4][x * 4]
                               for y in range(80) for x in range(160))


def test_displays_show_what_the_device_shows(device, page, tmp_path):
    """With still content on both displays, each canvas shows the pixels of the device's screenshot,
    drawn from the stream (frames keep coming after the page's first single picture)."""
    result = subprocess.run(["curl", "-s", "-m", "20", "-X", "POST", "--data-binary", STILL_CONTENT,
                             f"http://127.0.0.1:{device.port}/api/display/draw"], capture_output=True, timeout=30)
    assert result.stdout == b'{"result":"OK"}\n', result.stdout
    for name, agrees in (("front", front_agrees), ("back", back_agrees)):
        until(page, lambda: page.find_element(By.ID, f"{name}-feed").text == "live", f"{name} streamed")

        def shown():
            _, before = canvas_pixels(page, name)
            device.ctl("screenshot", str(tmp_path))
            _, _, _, rows = read_png(tmp_path / f"{name}.png")
            # A frame drawn after the screenshot, from the stream.
            until(page, lambda: canvas_pixels(page, name)[1] > before, f"{name} frames")
            return agrees(canvas_pixels(page, name)[0], rows)
        until(page, shown, f"{name} canvas and screenshot agree")
