"""The README runs as written: every command its code blocks show is run, read from the README
as it stands when the test runs, so that a path, a verb or an option that moves fails here and
not for the reader. The device's commands (./tavrik ctl, curl to PORT) go, in the README's
order, to one device booted on a fresh data folder, as a reader who walks the README does: a
line passes only when it does what the README says, so a ctl line that is refused ("error: ...")
fails, and a curl line fails on any status but the ones its comment shows (200 when it shows
none). ./tavrik run runs on fresh data folders for a few seconds; ./tavrik emmc reads the stopped
device's card; the converters must be where the build puts them. Lines that start the test
run's own work (./tavrik build, test, fuzz, bench) are not run from inside it, and nor are the
USB network's commands, which need the network the section sets up: each such line is named by
the rule that leaves it out, so a new kind of line fails until it has one."""
import json
import re
import shlex
import subprocess
import time

import pytest

from conftest import ROOT, Device

README = ROOT / "README.md"
TAVRIK = ROOT / "tavrik"
# Sample values for the words the README writes in capitals for the reader to fill in; a word
# whose value the device shows is read from it when the line runs (see filled_in).
PLACEHOLDERS = {
    "TEXT": "hello", "PASSPHRASE": "correct-horse", "MS": "100", "N": "1", "ADDRESS": "11:22:33:44:55:66",
}
# A status a curl line's comment shows for it.
STATUS = re.compile(r"(?<![\d.])([1-5]\d\d)(?![\d.])")
# How long a refused ctl line is tried again: what an earlier line started (a commissioning, a
# phone's connection) may take a moment, as it would for a reader typing the next line.
SETTLE_S = 5
# What says that a command, a verb or an option is not there (as against a refusal of the state).
NOT_THERE = re.compile(r"unknown command|usage:|unknown (verb|option|word|subcommand)|not a command", re.I)
# Lines a code block holds that are not commands to run, and commands left to other runs.
NOT_RUN = [
    (re.compile(r"^==\s"), "a line of output shown as an example"),
    (re.compile(r"^\w+\("), "a CMake call"),
    (re.compile(r"^\./tavrik (build|test|fuzz|bench)\b"), "the test run's own work"),
    (re.compile(r"^(dig|iperf)\b|--interface 127\.0\.6\.|usb (suspend|resume|unplug|plug)\b"),
     "the USB network of its section"),
]


def code_lines(text):
    """(line number, command) of each command in the README's code blocks: indented blocks after
    a blank line and fenced ones; a line with an open quote goes on over the next."""
    lines = text.split("\n")
    found = []
    fenced = False
    in_block = False
    previous_blank = True
    pending = None
    for number, line in enumerate(lines, 1):
        if line.startswith("```"):
            fenced = not fenced
            continue
        code = fenced or (line.startswith("    ") and (previous_blank or in_block))
        in_block = code and not fenced or (in_block and not line.strip())
        previous_blank = not line.strip()
        if not code or not line.strip():
            continue
        if pending:
            pending = (pending[0], pending[1] + " " + line.strip())
        else:
            pending = (number, line.strip())
        try:
            shlex.split(pending[1], comments=True)
        except ValueError:
            continue
        found.append(pending)
        pending = None
    assert pending is None, f"README.md:{pending[0]}: a quote is never closed"
    return found


def without_comment(line):
    """The line up to a " #" outside quotes."""
    quote = None
    for i, c in enumerate(line):
        if quote:
            quote = None if c == quote else quote
        elif c in "'\"":
            quote = c
        elif c == "#" and (i == 0 or line[i - 1].isspace()):
            return line[:i].rstrip()
    return line


def synopsis(part):
    """Whether an optional part ([...]) says what may be given rather than what to type: a word in
    capitals to fill in, or choices (a|b). One written with values, [rssi -50], is an example a
    reader types as it stands."""
    return any(w.strip("[]").isupper() or "|" in w for w in part)


def filled_in(words, device=None):
    """The words with the optional parts that are a synopsis left out (see synopsis) and
    placeholders given sample values; CODE is the Matter manual code the device shows, as a
    reader copies it."""
    out = []
    part = []
    for word in words:
        if word.startswith("[") or part:
            part.append(word)
            if not word.endswith("]"):
                continue
            if not synopsis(part):
                out += part
            part = []
            continue
        if word == "CODE" and device is not None:
            shown = re.search(r"manual code (\S+)", device.ctl_result("matter").stdout)
            out.append(shown.group(1) if shown else "no-window-open")
            continue
        out.append(PLACEHOLDERS.get(word, word))
    return out


def statuses_shown(line):
    """The HTTP statuses the comment of a README line shows for it: {"200"} when it shows none."""
    comment = line[len(without_comment(line)):]
    return set(STATUS.findall(comment)) or {"200"}


def each_command(words):
    """The commands of a line that chains them with &&."""
    command = []
    for word in words + ["&&"]:
        if word == "&&":
            yield command
            command = []
        else:
            command.append(word)


def not_run(line):
    for pattern, reason in NOT_RUN:
        if pattern.search(line):
            return reason
    return None


def commands():
    return [(n, without_comment(line)) for n, line in code_lines(README.read_text())]


def test_the_readme_has_code_to_check():
    found = commands()
    assert len(found) > 40 and any(c.startswith("./tavrik ctl") for _, c in found), found


@pytest.fixture(scope="module")
def device(tmp_path_factory, firmware):
    """The device once it has come up whole, as a reader sees it before typing: the co-processor's
    services included (the Wi-Fi data channel is the last the firmware opens, the radios and the
    Matter back end answer their first requests)."""
    d = Device(firmware, tmp_path_factory.mktemp("readme") / "device")
    assert d.wait_for("Web server on 127.0.0.1:", timeout=60), d.console()[-3000:]
    d.port = re.search(r"Web server on 127\.0\.0\.1:(\d+)", d.console()).group(1)
    for line in ("Startup complete", "firmware ready: WifiData", "[Matter] \x1b[0mBackend ready",
                 "[BleSrv] \x1b[0mReady"):
        assert d.wait_for(line, timeout=60), (line, d.console()[-3000:])
    yield d
    d.stop()


def run(args, cwd, timeout=120):
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)


def test_each_command_runs_as_written(device, tmp_path, firmware):
    checked, failures = [], []
    later = []
    for number, line in commands():
        where = f"README.md:{number}: {line}"
        if not_run(line):
            continue
        words = shlex.split(line)
        if words[:2] == ["./tavrik", "ctl"]:
            for command in each_command(words):
                assert command[:3] == ["./tavrik", "ctl", ".device"], where
                asked = filled_in(command[3:], device)
                if asked[0] == "screenshot":
                    asked[1] = str(tmp_path / asked[1])
                deadline = time.monotonic() + SETTLE_S
                while True:
                    result = device.ctl_result(*asked)
                    answer = result.stdout + result.stderr
                    refused = result.returncode != 0 or NOT_THERE.search(answer)
                    if not refused or time.monotonic() > deadline or "no running device" in answer:
                        break
                    time.sleep(0.25)
                if refused:
                    failures.append(f"{where}\n    {answer.strip()}")
            checked.append(number)
        elif words[0] == "curl":
            text = line.replace("PORT", device.port)
            (tmp_path / "profile.json").write_text(json.dumps(
                json.loads(run(["curl", "-s", f"http://127.0.0.1:{device.port}/api/mivo/profiles/custom"],
                               tmp_path).stdout) | {"profile_timestamp_ms": 1}))
            if "|" in text:
                result = run(["bash", "-o", "pipefail", "-c", text], tmp_path, timeout=30)
                expected = re.search(r"#\s*(\S+)\s*$", code_line(number))
                if result.returncode != 0 or (expected and expected.group(1).isdigit()
                                               and result.stdout.strip() != expected.group(1)):
                    failures.append(f"{where}\n    {result.stdout.strip()} {result.stderr.strip()}")
            else:
                args = shlex.split(text) + ["-s", "-o", "body", "-w", "%{http_code}", "--max-time", "15"]
                result = run(args, tmp_path, timeout=30)
                shown = statuses_shown(code_line(number))
                if result.stdout.strip() not in shown:
                    body = (tmp_path / "body").read_text(errors="replace")[:300] if (tmp_path / "body").exists() else ""
                    failures.append(f"{where}\n    HTTP {result.stdout.strip()} where the README shows "
                                    f"{', '.join(sorted(shown))}: {body} {result.stderr.strip()}")
            checked.append(number)
        elif words[:2] in (["./tavrik", "run"], ["./tavrik", "emmc"]):
            later.append((number, line, words))
        elif words[0].startswith("tavrik-"):
            if not (ROOT / "build" / "bin" / words[0]).exists():
                failures.append(f"{where}\n    no build/bin/{words[0]}")
            checked.append(number)
        else:
            failures.append(f"{where}\n    no rule runs or leaves out this kind of line")

    # The device's own data folder is the one the emmc lines read, once the device is off.
    device.stop()
    for number, line, words in later:
        where = f"README.md:{number}: {line}"
        if words[1] == "run":
            args = list(words[2:])
            if "--data" in args:
                del args[args.index("--data"):args.index("--data") + 2]
            if "--for" in args:
                del args[args.index("--for"):args.index("--for") + 2]
            folder = tmp_path / f"run_{number}"
            result = run([str(TAVRIK), "run", "--data", str(folder), "--for", "5", *args], ROOT, timeout=300)
            if result.returncode != 0:
                failures.append(f"{where}\n    status {result.returncode}: {(result.stdout + result.stderr)[-800:]}")
        else:
            args = [str(device.data_dir) if w == ".device" else w for w in filled_in(words[2:])]
            result = run([str(TAVRIK), "emmc", *args], ROOT)
            if result.returncode != 0:
                failures.append(f"{where}\n    status {result.returncode}: {result.stderr.strip()}")
        checked.append(number)
    assert not failures, "\n".join(failures)
    assert checked


def code_line(number):
    return README.read_text().split("\n")[number - 1]


def test_the_build_step_counts_hold():
    """The counts the README gives of ./tavrik run's and ./tavrik build's steps, within 1.5 %:
    a file or two may come and go, but a count that has fallen behind misleads."""
    match = re.search(r"([\d,]+) build steps of the ([\d,]+) of `\./tavrik build`", README.read_text())
    assert match, "the README no longer gives the counts"
    said_device, said_all = (int(n.replace(",", "")) for n in match.groups())

    def steps(*target):
        result = run(["ninja", "-C", str(ROOT / "build"), "-t", "commands", *target], ROOT, timeout=60)
        assert result.returncode == 0, result.stderr
        return len(result.stdout.splitlines())
    device, everything = steps("device"), steps()
    assert abs(said_device - device) <= device * 0.015, (said_device, device)
    assert abs(said_all - everything) <= everything * 0.015, (said_all, everything)


def test_the_stop_section_stops_a_device_started_in_the_background_of_a_script(firmware, tmp_path):
    """The README's word on a device a script started in its background holds: the kill it names
    ends it, and SIGINT, which such a device was started ignoring, leaves it running."""
    import os
    import signal
    section = " ".join(re.search(r"\*\*Stopping it\.\*\*(.*?)\n\n", README.read_text(), re.S).group(1).split())
    named = re.search(r"background of a script.*?`(kill(?: -\w+)?) PID`", section)
    assert named, "the stop section names no kill for a device started in the background of a script"
    kill = named.group(1).split()
    data = tmp_path / "device"
    data.mkdir()
    # A shell without job control, as a script is: its background command starts with SIGINT ignored.
    script = subprocess.Popen(["sh", "-c", f'"{firmware}" --data "{data}" --for 60 >/dev/null 2>&1 & echo $!; wait'],
                              stdout=subprocess.PIPE, text=True)
    try:
        pid = int(script.stdout.readline())
        deadline = time.monotonic() + 30
        while not (data / "device.lock").exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        assert (data / "device.lock").exists()
        os.kill(pid, signal.SIGINT)
        time.sleep(2)
        assert script.poll() is None, "SIGINT ended a device started with it ignored"
        subprocess.run(kill + [str(pid)], check=True)
        script.wait(timeout=20)
    finally:
        if script.poll() is None:
            script.kill()
            script.wait()
