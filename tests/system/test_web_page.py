"""The device's web page in a real browser (headless Chromium driven by Selenium), as a person
uses it: the two displays drawn from the screen stream, the keys and the switch, the Mivo timer.

The device runs on real time here: the browser and the stream's heartbeat live on the wall
clock, and virtual time would race ahead of them whenever the device waits."""
import base64
import re

import pytest
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

from conftest import Device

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
