"""Tests of the site-controller simulator: its own encodings, and the engine
(started with engine-replay on a loopback address) against it over real UDP.

ENGINE_REPLAY names the engine-replay program; without it the engine tests
are skipped.
"""

import os
import random
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import sitesim  # noqa: E402

ENGINE_REPLAY = os.environ.get("ENGINE_REPLAY", "")


class ValueForm(unittest.TestCase):
    def test_known_encodings(self):
        cases = [
            ({"id": 5}, "6d6b0003696400690000000578"),
            (0x0102030405060708, "6c0102030405060708"),
            (1.0, "643ff0000000000000"),
            ([None, True, False], "616e7466" + "78"),
            ("ab", "7300026162"),
            (b"\x01\x02", "62000000020102"),
            (sitesim.Timestamp(1), "6300000001"),
            ({}, "6d78"),
        ]
        for value, hexed in cases:
            with self.subTest(value=value):
                self.assertEqual(sitesim.encode(value).hex(), hexed)
                decoded, used = sitesim.decode(bytes.fromhex(hexed))
                self.assertEqual(decoded, value)
                self.assertEqual(used, len(hexed) // 2)

    def test_broken_forms_are_refused(self):
        for hexed in ["", "6d", "6d6e78", "6d6b000269646900000005", "6d6b00026964690000000578", "7a",
                      "73000561", "6100"]:
            with self.subTest(bytes=hexed):
                with self.assertRaises(ValueError):
                    sitesim.decode(bytes.fromhex(hexed))


class Pieces(unittest.TestCase):
    def test_piece_sizes(self):
        cases = {1022: [], 1023: [(1, 1016), (0, 7)], 2032: [(1, 1016), (2, 1016), (0, 0)],
                 2031: [(1, 1016), (0, 1015)]}
        for size, expected in cases.items():
            with self.subTest(size=size):
                msg = bytes(random.Random(size).randrange(256) for _ in range(size))
                got = sitesim.pieces(msg)
                self.assertEqual([(n, len(d)) for n, d in got], expected)
                if got:
                    self.assertEqual(b"".join(d for _, d in got), msg)


class Tea(unittest.TestCase):
    def test_reference_vector_and_round_trip(self):
        self.assertEqual(sitesim.tea_encipher(0, 0, (0, 0, 0, 0)), (0x41EA3A0A, 0x94BAA940))
        key = bytes(range(16))
        msg = sitesim.secure_message(0x7003, b"seven b", key, message_key=b"k" * 16)
        self.assertEqual(len(msg), 4 + 16 + 8)
        self.assertEqual(struct.unpack_from("<HH", msg), (0xF003, 7))
        self.assertEqual(sitesim.open_secure(msg, key), (0x7003, b"seven b"))
        self.assertNotEqual(sitesim.open_secure(msg, bytes(16)), (0x7003, b"seven b"))


def fresh_pair():
    rng = random.Random()
    net = "127.%d.%d." % (rng.randrange(1, 255), rng.randrange(1, 255))
    return net + "1", net + "2"


@unittest.skipUnless(ENGINE_REPLAY, "ENGINE_REPLAY names no engine-replay program")
class EngineOverUdp(unittest.TestCase):
    """One engine started from the command line, the simulator beside it."""

    seconds = 6

    key = bytes(range(16, 32))

    def setUp(self):
        self.engine_addr, self.sim_addr = fresh_pair()
        self.sim = sitesim.SiteSim(bind=self.sim_addr, engine=self.engine_addr, seed=7, key=self.key)
        self.data_dir = tempfile.TemporaryDirectory()
        key_file = os.path.join(self.data_dir.name, "link.key")
        with open(os.open(key_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            f.write(self.key.hex() + "\n")
        self.engine = subprocess.Popen(
            [ENGINE_REPLAY, "--in", "/dev/null", "--out", "/dev/null", "--net-bind", self.engine_addr,
             "--seconds", str(self.seconds), "--data-dir", self.data_dir.name],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def tearDown(self):
        self.sim.close()
        if self.engine.poll() is None:
            self.engine.terminate()
        _, err = self.engine.communicate(timeout=10)
        self.engine_log = err
        self.data_dir.cleanup()

    def register(self):
        self.assertTrue(self.sim.run(3, until=lambda: self.sim.registered), "no REGISTER within 3 s")

    def test_registers_keeps_the_link_and_takes_reliable_messages(self):
        self.register()
        self.assertEqual(self.sim.registers, 1)
        self.assertTrue(self.sim.run(2.5, until=lambda: self.sim.engine_pings >= 2), "the engine pings every second")

        done = []
        self.sim.send(0x6001, b"small", on_done=done.append)
        self.sim.send(0x6002, bytes(range(256)) * 12, on_done=done.append)  # 3076 bytes: four pieces
        self.sim.send(0x6003, b"x" * 2028, on_done=done.append)  # a 2032-byte message, ends with an empty piece
        self.assertTrue(self.sim.run(2, until=lambda: len(done) == 3))
        self.assertEqual(done, [True, True, True])
        self.assertEqual(self.sim.failed, [])
        self.assertEqual(self.sim.registers, 1, "the link stayed up")

    def test_service_requests_are_answered_and_commands_run(self):
        given = []

        def command(req):
            given.append(req["payload"])
            if len(given) == 1:
                return {"payload": {"token": "tok-1", "command": "PUT_PROPERTIES"}}
            return {"payload": {}}

        self.sim.answers["getCommand"] = command
        self.register()

        def methods():
            return [r["method"] for r in self.sim.requests]

        self.assertTrue(self.sim.run(3, until=lambda: methods().count("putProperties") == 2 and len(given) >= 2),
                        methods())
        put = [r for r in self.sim.requests if r["method"] == "putProperties"][0]
        self.assertEqual(put["payload"]["properties"]["bypass.mode"], "PORT")
        self.assertEqual(put["modifiers"], sitesim.WIRE_ONE_WAY | sitesim.WIRE_TRANSIENT)
        self.assertEqual(put["target"], 1)
        self.assertEqual(given[0], None, "the first poll holds no token")
        self.assertEqual(given[1], {"token": "tok-1"})
        state = [r for r in self.sim.requests if r["method"] == "updateState"][0]
        self.assertEqual((state["payload"]["version"], state["payload"]["hardware"]), ("5.0.5", "2.1.0"))
        self.assertEqual(set(self.sim.trace_ids.values()), {1}, "every request sent once")

        self.sim.enquire([4242])
        self.assertTrue(self.sim.run(2, until=lambda: self.sim.reports))
        self.assertEqual(self.sim.reports[0][1], [(4242, 1)], "an id the engine never saw is unknown to it")

        # TIME_SET moves the engine's clock: the next request carries the site's time.
        ahead = time.time() + 400 * 86400
        self.sim.time_set(time.gmtime(ahead), time.localtime(ahead))
        polls = len(given)
        self.sim.send(sitesim.T_PROBE)
        self.assertTrue(self.sim.run(2, until=lambda: len(given) > polls), "a probe brings a command poll at once")
        poll = [r for r in self.sim.requests if r["method"] == "getCommand"][-1]
        self.assertEqual(poll["time"][:3], tuple(time.gmtime(ahead)[:3]))

        # The same enquiry enciphered under the link key the engine holds.
        self.sim.send(sitesim.T_SERVICE_ENQUIRE | sitesim.SECURE_FLAG, struct.pack("<hI", 1, 4343))
        self.assertTrue(self.sim.run(2, until=lambda: any(t == 4343 for r in self.sim.reports for t, _ in r[1])))

    def test_a_ping_from_a_second_controller_takes_the_link_over(self):
        self.register()
        self.assertTrue(self.sim.run(2, until=lambda: self.sim.engine_pings >= 1))
        self.sim.ping = False
        other = self.sim_addr.rsplit(".", 1)[0] + ".3"
        listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        listener.bind((other, sitesim.PORT))
        listener.settimeout(2.5)
        try:
            listener.sendto(sitesim.unreliable(sitesim.T_PING), self.sim.engine)  # the second controller
            data, _ = listener.recvfrom(2048)  # the engine's next datagram goes there
            self.assertTrue(data)
        finally:
            listener.close()
        pings = self.sim.engine_pings
        self.sim.run(1.5)
        self.assertEqual(self.sim.engine_pings, pings, "nothing comes here any more")
        self.sim.ping = True
        self.assertTrue(self.sim.run(3, until=lambda: self.sim.engine_pings > pings), "its own ping brings it back")

    def test_duplicates_delays_and_reordering_still_deliver_everything_once(self):
        self.register()
        self.sim.faults.duplicate = 0.3
        self.sim.faults.reorder = 0.2
        self.sim.faults.delay = 0.01
        done = []
        for i in range(20):
            self.sim.send(0x6001, b"message %d" % i, on_done=done.append)
        self.sim.send_malformed(20)
        self.assertTrue(self.sim.run(4, until=lambda: len(done) == 20))
        self.assertEqual(done, [True] * 20)
        self.assertEqual(self.engine.poll(), None, "the engine still runs")


if __name__ == "__main__":
    unittest.main()
