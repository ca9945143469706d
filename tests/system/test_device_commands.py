"""The device's own commands as a developer runs them on the command-line port from the local
host: what they print, the usage lines of bad arguments, and debug mode with what it unlocks."""
import re

from test_cli import PROMPT, Console, tcp_session


def test_device_and_power_commands(firmware, data_dir):
    console = Console(firmware, data_dir)
    try:
        port = int(console.wait_for(rb"\[CliSocketServer\] \x1b\[0mCommand line on 127\.0\.0\.1:(\d+)").group(1))
        console.wait_for(rb"Startup complete")
        connection, session = tcp_session(port)
        session.until(PROMPT)

        help_text = session.run(b"help")
        for name in (b"device_info", b"sysctl", b"sl_cli", b"free", b"top", b"power", b"timezone"):
            assert name in help_text, name
        assert b"gpio" not in help_text and b"otp" not in help_text

        info = session.run(b"device_info")
        assert info.startswith(b"name                          : MIVO Bar\r\n"), info
        assert re.search(rb"\r\nsl_intercom_status            : (ok|error)\r\n$", info), info

        free = session.run(b"free")
        assert re.fullmatch(rb"Free heap size: \d+\r\nTotal heap size: \d+\r\nMinimum heap size: \d+\r\n"
                            rb"Maximum heap block: \d+\r\nPool free: \d+\r\nMaximum pool block: \d+\r\n", free), free
        assert re.fullmatch(rb"Uptime: \d\dd \d\dh \d\dm \d\ds", session.run(b"uptime"))
        top = session.run(b"top 0")
        assert not top.startswith(b"\x1b[1;1H") and top.startswith(b"Threads: "), top
        assert b"CliShell" in top and top.endswith(b"\x1b[0J"), top

        assert session.run(b"status_lights 255 0 256") == b"Usage:\r\nstatus_lights <0-255> <0-255> <0-255>\r\n"
        assert session.run(b"status_lights 255 0 0") == b""
        assert re.fullmatch(rb"\w+\r\n", session.run(b"timezone"))
        unknown = session.run(b"timezone Atlantis")
        assert unknown.startswith(b"Invalid timezone. Possible values:\r\n") and b"\r\nBerlin\r\n" in unknown
        assert session.run(b"timezone Berlin") == b"Timezone set OK, new timezone: Berlin\r\n"
        assert session.run(b"timezone") == b"Berlin\r\n"
        assert session.run(b"date 2026-03-01T12:00:00Z").startswith(b"New datetime is: 2026-03-01T13:00:00+01:00")

        power = session.run(b"power info")
        keys = [line.split(b":")[0].strip() for line in power.split(b"\r\n") if line]
        assert keys[:4] == [b"state", b"BAT.level", b"BAT.voltage", b"BAT.current"], power
        assert keys[-1] == b"charger.fault.THERM_SHUT" and len(keys) == 26, keys
        assert session.run(b"power ch 2") == b"power ch: illegal option -- 2\r\nusage: power ch <1|0>"
        assert session.run(b"power ch -1") == b"power ch: illegal option -- -1\r\nusage: power ch <1|0>"
        assert session.run(b"power ch_current 0").startswith(b"power ch_current: illegal option -- 0")
        assert session.run(b"power ch_current 1501").startswith(b"power ch_current: illegal option -- 1501")
        assert session.run(b"power ch_current 1500") == b""
        assert session.run(b"power pd_set 20000") == b""
        assert session.run(b"power pd_list") == b""
        assert session.run(b"power").startswith(b"Usage:\r\npower <cmd> <args>\r\nCmd list:\r\n\tinfo\t - power information\r\n")
        assert b"PD.capabilities_number" in session.run(b"power pd_info")

        # Debug mode from the local host brings the debug-only commands, and takes them again.
        assert session.run(b"sysctl debug 1") == b"Debug enabled.\r\n"
        assert b"gpio" in session.run(b"help") and b"otp" in session.run(b"help")
        assert session.run(b"gpio en_audio 1") == b"Pin en_audio => 1\r\n"
        assert session.run(b"sysctl debug 0") == b"Debug disabled.\r\n"
        assert b"gpio" not in session.run(b"help")
        connection.close()
    finally:
        console.stop()
