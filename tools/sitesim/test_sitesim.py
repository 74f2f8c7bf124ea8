"""Tests of the site-controller simulator: its own encodings, and the engine
(started with engine-replay on a loopback address) against it over real UDP.

ENGINE_REPLAY names the engine-replay program and MKIMAGE the mkimage tool;
without them the tests that need them are skipped.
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
MKIMAGE = os.environ.get("MKIMAGE", "")

# What must happen is awaited this long at most: a sanitizer build on a busy
# machine starts and answers slowly, and a test waits for the event, not for
# a time it guessed.
EVENTUALLY = 60
# engine-replay's own run: the tests end it once they have seen what they need.
ENGINE_RUN = 600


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


class Images(unittest.TestCase):
    def test_host_image_check_value(self):
        # The catalogue check of this FCS (CRC-16/X-25): "123456789" gives 0x906E.
        self.assertEqual(sitesim.host_image(b"123456789")[-2:], bytes.fromhex("6e90"))
        rng = random.Random(5)
        for size in (0, 1, 512, 1025):
            with self.subTest(size=size):
                program = bytes(rng.randrange(256) for _ in range(size))
                image = sitesim.host_image(program)
                self.assertEqual(image[:-2], program)
                self.assertEqual(sitesim.fcs16(image), sitesim.FCS_GOOD_RESIDUE)
                for at in {0, len(image) // 2, len(image) - 1}:
                    broken = bytearray(image)
                    broken[at] ^= 0x01
                    self.assertNotEqual(sitesim.fcs16(broken), sitesim.FCS_GOOD_RESIDUE, at)

    def test_config_download_carries_a_31_bit_version(self):
        self.assertEqual(sitesim.config_download(b"IMG", 0x80000005), b"\x05\0\0\0IMG")

    @unittest.skipUnless(MKIMAGE, "MKIMAGE names no mkimage tool")
    def test_images_from_mkimage_carry_the_same_check(self):
        with tempfile.TemporaryDirectory() as tmp:
            image = build_image(tmp, {"trigger.rfs": trigger_file([])})
        self.assertTrue(sitesim.is_bare_config(image))
        self.assertEqual(sitesim.fcs16(image), sitesim.FCS_GOOD_RESIDUE)


class Layouts(unittest.TestCase):
    def test_record_sizes(self):
        self.assertEqual([sitesim.TABLE_REQUEST.size, sitesim.TABLE_HEAD.size, sitesim.TABLE_ENTRY.size,
                          sitesim.CHUNK_REQUEST.size, sitesim.CHUNK_HEAD.size, sitesim.STREAM_CLOSE.size],
                         [14, 5, 13, 16, 7, 8])

    def test_table_parses_back_and_a_wrong_count_is_refused(self):
        entries = [(101, sitesim.UPGRADE_CONFIG, 0x7FFFFFFF, 1029), (0xFFFFFFFF, sitesim.UPGRADE_HOST, 1, 0)]
        msg = sitesim.table_message(0xA1B2C3D4, entries)
        self.assertEqual(msg[:5].hex(), "d4c3b2a102")
        self.assertEqual(msg[5:18].hex(), "65000000" "01" "ffffff7f" "05040000")
        self.assertEqual(sitesim.parse_table(msg), (0xA1B2C3D4, entries))
        self.assertEqual(sitesim.parse_table(sitesim.table_message(1, [])), (1, []))
        for count in (1, 3, 255):
            self.assertIsNone(sitesim.parse_table(sitesim.table_message(1, entries, count=count)), count)
        self.assertIsNone(sitesim.parse_table(msg[:4]))
        self.assertIsNone(sitesim.parse_table(msg + b"\0"))

    def test_chunk_parses_back_and_missing_data_are_refused(self):
        msg = sitesim.chunk_message(0x01020304, sitesim.CHUNK_DATA, b"abc")
        self.assertEqual(msg.hex(), "04030201" "00" "0300" "616263")
        self.assertEqual(sitesim.parse_chunk(msg), (0x01020304, 0, b"abc"))
        self.assertEqual(sitesim.parse_chunk(msg + b"more"), (0x01020304, 0, b"abc"))
        self.assertEqual(sitesim.parse_chunk(sitesim.chunk_message(9, sitesim.CHUNK_NOT_READY)), (9, 3, b""))
        self.assertIsNone(sitesim.parse_chunk(msg[:-1]))
        self.assertIsNone(sitesim.parse_chunk(msg[:6]))


class Serving(unittest.TestCase):
    """The simulator's answers to the engine's requests, faults included, read
    from what it queues for sending."""

    image = bytes(random.Random(3).randrange(256) for _ in range(1100))

    def sim_with_offer(self):
        engine, own = fresh_pair()
        sim = sitesim.SiteSim(bind=own, engine=engine)
        self.addCleanup(sim.close)
        sim.offer(101, sitesim.UPGRADE_CONFIG, 2, self.image)
        return sim

    def answer(self, sim, mtype, payload):
        queued = len(sim.outgoing)
        sim._message(sitesim.message(mtype, payload))
        if len(sim.outgoing) == queued:
            return None
        msg = sim.outgoing[-1].msg
        return struct.unpack_from("<H", msg)[0], msg[4:]

    def chunk(self, sim, offset, length=512, unique=101, trace=7):
        got = self.answer(sim, sitesim.T_STREAM_CHUNK_REQ, sitesim.CHUNK_REQUEST.pack(trace, unique, offset, length))
        if got is None:
            return None
        self.assertEqual(got[0], sitesim.T_STREAM_CHUNK)
        parsed = sitesim.parse_chunk(got[1])
        self.assertEqual(parsed[0], trace)
        return parsed[1:]

    def test_chunks_with_and_without_faults(self):
        img = self.image
        flipped = img[:-1] + bytes([img[-1] ^ 0xFF])
        # (faults, [(offset, length, unique)], answer to each: (result, data) or None for no answer)
        cases = [
            ({}, [(0, 512, 101), (1024, 512, 101), (1099, 1, 101)],
             [(0, img[:512]), (0, img[1024:]), (0, img[1099:])]),
            ({}, [(1100, 512, 101), (0, 512, 55)], [(2, b""), (1, b"")]),
            ({"not_ready": 2}, [(0, 512, 101)] * 3, [(3, b""), (3, b""), (0, img[:512])]),
            ({"silent_from": 2}, [(0, 512, 101), (512, 512, 101), (512, 512, 101)], [(0, img[:512]), None, None]),
            ({"chunk_result": 9}, [(0, 512, 101)], [(9, b"")]),
            ({"bad_check": True}, [(1024, 512, 101)], [(0, flipped[1024:])]),
            ({"oversized": 3}, [(0, 512, 101), (1024, 512, 101)], [(0, img[:515]), (0, img[1024:] + bytes(439))]),
            ({"past_end": 4}, [(0, 512, 101), (1024, 512, 101)], [(0, img[:512]), (0, img[1024:] + bytes(4))]),
            ({"empty_from": 2}, [(0, 512, 101), (512, 512, 101)], [(0, img[:512]), (0, b"")]),
        ]
        for faults, asked, expected in cases:
            with self.subTest(faults=faults):
                sim = self.sim_with_offer()
                for name, value in faults.items():
                    setattr(sim.faults, name, value)
                got = [self.chunk(sim, offset, length, unique) for offset, length, unique in asked]
                self.assertEqual(got, expected)
                self.assertEqual([(r.offset, r.length, r.unique) for r in sim.chunk_requests], asked)

    def test_a_slow_server_answers_later(self):
        sim = self.sim_with_offer()
        sim.faults.chunk_delay = 0.2
        started = time.monotonic()
        self.assertIsNone(self.chunk(sim, 0))
        self.assertTrue(sim.run(2, until=lambda: sim.outgoing))
        self.assertGreaterEqual(time.monotonic() - started, 0.2)
        self.assertEqual(sitesim.parse_chunk(sim.outgoing[-1].msg[4:]), (7, 0, self.image[:512]))

    def test_table_with_and_without_faults(self):
        request = sitesim.TABLE_REQUEST.pack(41, 2, 1, 1, bytes(6))
        entries = [(101, sitesim.UPGRADE_CONFIG, 2, 1100), (102, sitesim.UPGRADE_HOST, 0x10001, 7)]
        cases = [({}, (41, entries)), ({"stale_track": True}, (42, entries)), ({"table_count": 1}, None)]
        for faults, expected in cases:
            with self.subTest(faults=faults):
                sim = self.sim_with_offer()
                sim.offer(102, sitesim.UPGRADE_HOST, 0x10001, b"program")
                sim.offer(103, sitesim.UPGRADE_HOST, 0x10002, b"served, not listed", in_table=False)
                for name, value in faults.items():
                    setattr(sim.faults, name, value)
                mtype, payload = self.answer(sim, sitesim.T_UPGRADE_TABLE_REQ, request)
                self.assertEqual(mtype, sitesim.T_UPGRADE_TABLE)
                self.assertEqual(sitesim.parse_table(payload), expected)
                self.assertEqual(sim.table_requests[0][:5], (41, 2, 1, 1, bytes(6)))
        self.assertEqual(payload[4], 3, "the count field says one entry more than follow")

    def test_random_requests_leave_it_serving(self):
        sim = self.sim_with_offer()
        rng = random.Random(17)
        good = sitesim.CHUNK_REQUEST.pack(5, 101, 512, 512)
        for _ in range(2000):
            mtype = rng.choice([sitesim.T_UPGRADE_TABLE_REQ, sitesim.T_STREAM_CHUNK_REQ, sitesim.T_STREAM_CLOSE])
            if rng.random() < 0.5:
                payload = bytes(rng.randrange(256) for _ in range(rng.randrange(24)))
            else:
                payload = bytearray(good)
                payload[rng.randrange(len(payload))] = rng.randrange(256)
                payload = bytes(payload[:rng.randrange(len(payload) + 1)])
            self.answer(sim, mtype, payload)
        sim.faults = sitesim.Faults()
        sim.stream_requests.clear()
        self.assertEqual(self.chunk(sim, 512, trace=5), (0, self.image[512:1024]))

    def test_closes_are_recorded(self):
        sim = self.sim_with_offer()
        self.assertIsNone(self.answer(sim, sitesim.T_STREAM_CLOSE, sitesim.STREAM_CLOSE.pack(12, 101)))
        self.assertEqual(sim.closes[0][:2], (12, 101))


def fresh_pair():
    rng = random.Random()
    net = "127.%d.%d." % (rng.randrange(1, 255), rng.randrange(1, 255))
    return net + "1", net + "2"


# ---- configuration images for the engine: text triggers that print data blocks

def trigger_file(triggers):
    """/trigger.rfs: text triggers (id, text, block) that print their block
    after the line holding the text, then the end record. `block` may be a
    list of (block, result): each printed after the line when the result of
    the line's value-service request is that code (0: always)."""
    out = b""
    for tid, text, block in triggers:
        after = block if isinstance(block, list) else [(block, 0)]
        actions = b"".join(struct.pack("<BHB", 2, b, result) for b, result in after)
        out += (struct.pack("<BHIIIhhHHHB", 3, tid, 0, 0, 0, 0, 0, 0, 0, 0, len(text)) +
                text.encode("utf-16-le") + struct.pack("<H", len(actions)) + actions)
    return out + bytes(27)


def data_file(blocks):
    """/data.rfs: blocks (id, content) or (id, content, flags), then the end
    record."""
    out = b""
    for bid, content, *flags in blocks:
        out += struct.pack("<HIIHHHBHH", bid, 0, len(content), 0, 0, 0, flags[0] if flags else 0, 0, 0) + content
    return out + bytes(21)


def build_image(tmp, files):
    """The image mkimage makes of `files` (name -> bytes)."""
    tree = tempfile.mkdtemp(dir=tmp)
    for name, data in files.items():
        with open(os.path.join(tree, name), "wb") as f:
            f.write(data)
    out = os.path.join(tmp, os.path.basename(tree) + ".img")
    subprocess.run([MKIMAGE, out, tree], check=True)
    with open(out, "rb") as f:
        return f.read()


def lines(*texts):
    return b"".join(text.encode() + b"\n" for text in texts)


def receipt(*texts):
    return lines(*texts) + b"\x1dVB\x00"


@unittest.skipUnless(ENGINE_REPLAY, "ENGINE_REPLAY names no engine-replay program")
class EngineOverUdp(unittest.TestCase):
    """One engine started from the command line, the simulator beside it."""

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
             "--seconds", str(ENGINE_RUN), "--data-dir", self.data_dir.name],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def tearDown(self):
        self.sim.close()
        if self.engine.poll() is None:
            self.engine.terminate()
        self.engine.wait(timeout=EVENTUALLY)
        self.data_dir.cleanup()

    def register(self):
        self.assertTrue(self.sim.run(EVENTUALLY, until=lambda: self.sim.registered), "no REGISTER")

    def test_registers_keeps_the_link_and_takes_reliable_messages(self):
        self.register()
        self.assertEqual(self.sim.registers, 1)
        self.assertTrue(self.sim.run(EVENTUALLY, until=lambda: self.sim.engine_pings >= 2), "the engine pings")

        done = []
        self.sim.send(0x6001, b"small", on_done=done.append)
        self.sim.send(0x6002, bytes(range(256)) * 12, on_done=done.append)  # 3076 bytes: four pieces
        self.sim.send(0x6003, b"x" * 2028, on_done=done.append)  # a 2032-byte message, ends with an empty piece
        self.assertTrue(self.sim.run(EVENTUALLY, until=lambda: len(done) == 3))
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

        self.assertTrue(self.sim.run(EVENTUALLY,
                                     until=lambda: methods().count("putProperties") == 2 and len(given) >= 2),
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
        self.assertTrue(self.sim.run(EVENTUALLY, until=lambda: self.sim.reports))
        self.assertEqual(self.sim.reports[0][1], [(4242, 1)], "an id the engine never saw is unknown to it")

        # TIME_SET moves the engine's clock: the next request carries the site's time.
        ahead = time.time() + 400 * 86400
        self.sim.time_set(time.gmtime(ahead), time.localtime(ahead))
        polls = len(given)
        self.sim.send(sitesim.T_PROBE)
        # Idle, the engine polls once a minute: a poll well before that is the probe's.
        self.assertTrue(self.sim.run(20, until=lambda: len(given) > polls), "a probe brings a command poll at once")
        poll = [r for r in self.sim.requests if r["method"] == "getCommand"][-1]
        self.assertEqual(poll["time"][:3], tuple(time.gmtime(ahead)[:3]))

        # The same enquiry enciphered under the link key the engine holds.
        self.sim.send(sitesim.T_SERVICE_ENQUIRE | sitesim.SECURE_FLAG, struct.pack("<hI", 1, 4343))
        self.assertTrue(self.sim.run(EVENTUALLY,
                                     until=lambda: any(t == 4343 for r in self.sim.reports for t, _ in r[1])))

    def test_a_ping_from_a_second_controller_takes_the_link_over(self):
        self.register()
        self.assertTrue(self.sim.run(EVENTUALLY, until=lambda: self.sim.engine_pings >= 1))
        self.sim.ping = False
        other = self.sim_addr.rsplit(".", 1)[0] + ".3"
        listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((other, sitesim.PORT))
        listener.settimeout(EVENTUALLY)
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
        self.assertTrue(self.sim.run(EVENTUALLY, until=lambda: self.sim.engine_pings > pings),
                        "its own ping brings it back")

    def test_duplicates_delays_and_reordering_still_deliver_everything_once(self):
        self.register()
        self.sim.faults.duplicate = 0.3
        self.sim.faults.reorder = 0.2
        self.sim.faults.delay = 0.01
        done = []
        for i in range(20):
            self.sim.send(0x6001, b"message %d" % i, on_done=done.append)
        self.sim.send_malformed(20)
        self.assertTrue(self.sim.run(EVENTUALLY, until=lambda: len(done) == 20))
        self.assertEqual(done, [True] * 20)
        self.assertEqual(self.engine.poll(), None, "the engine still runs")


class EngineWithImage(unittest.TestCase):
    """engine-replay started with a configuration image, the simulator beside it."""

    def setUp(self):
        self.engine_addr, self.sim_addr = fresh_pair()
        self.sim = sitesim.SiteSim(bind=self.sim_addr, engine=self.engine_addr, seed=11)
        self.addCleanup(self.sim.close)
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name
        self.data_dir = os.path.join(self.tmp, "engine")
        self.out = os.path.join(self.tmp, "printer.bin")
        self.engine = None
        self.old_image = build_image(self.tmp, {"trigger.rfs": trigger_file([])})

    def tearDown(self):
        self.stop_engine()

    def start_engine(self, first=b""):
        """engine-replay with the old image and `first` fed at once; returns
        once the engine has registered. feed() gives it more."""
        first_path = os.path.join(self.tmp, "first.prn")
        with open(first_path, "wb") as f:
            f.write(first)
        self.more = os.path.join(self.tmp, "more.prn")
        open(self.more, "wb").close()
        image = os.path.join(self.tmp, "old.img")
        with open(image, "wb") as f:
            f.write(self.old_image)
        args = [ENGINE_REPLAY, "--in", first_path, "--out", self.out, "--net-bind", self.engine_addr,
                "--seconds", str(ENGINE_RUN), "--data-dir", self.data_dir, "--image", image, "--follow", self.more]
        self.debug = os.path.join(self.tmp, "debug.txt")
        with open(self.debug, "wb") as debug:
            self.engine = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=debug)
        self.assertTrue(self.sim.run(EVENTUALLY, until=lambda: self.sim.registered), "no REGISTER")
        # The engine polls for commands as soon as its link is up.
        self.assertTrue(self.sim.run(EVENTUALLY, until=lambda: any(r["method"] == "getCommand"
                                                                    for r in self.sim.requests)), "the link is not up")

    def feed(self, data):
        """POS bytes for the running engine."""
        with open(self.more, "ab") as f:
            f.write(data)

    def says(self, text):
        """Runs until the engine's debug text holds `text`."""
        return self.sim.run(EVENTUALLY, until=lambda: text in self.debug_text())

    def debug_text(self):
        with open(self.debug, "rb") as f:
            return f.read().decode("latin-1").replace("\r\n", "\n")

    def prints(self, wanted):
        """Runs until the printer has got `wanted` (bytes, or a test of them)."""
        test = wanted if callable(wanted) else lambda got: got == wanted
        return self.sim.run(EVENTUALLY, until=lambda: os.path.exists(self.out) and test(self.printed()))

    def stop_engine(self):
        """Ends the engine; its debug text."""
        if self.engine is None:
            return ""
        if self.engine.poll() is None:
            self.engine.terminate()
        while self.engine.poll() is None:
            self.sim.step(0.01)  # keeps the link served to the end
        status, self.engine = self.engine.returncode, None
        debug = self.debug_text()
        self.assertEqual(status, 0, debug[-2000:])
        self.assertNotIn("runtime error:", debug)  # the sanitizers' reports
        return debug

    def stored(self, name):
        try:
            with open(os.path.join(self.data_dir, "data", name), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None

    def printed(self):
        with open(self.out, "rb") as f:
            return f.read()


@unittest.skipUnless(ENGINE_REPLAY and MKIMAGE, "ENGINE_REPLAY and MKIMAGE name no engine-replay and mkimage")
class EngineUpgrades(EngineWithImage):
    """The engine fetching the upgrade table and downloading what it offers."""

    CONFIG = 101
    HOST = 102
    HOST_VERSION = 0x00010000  # what engine-replay reports as the host's version

    def download_ends(self, unique, closes_before=None):
        """Runs until the engine closes stream `unique` (it does so whenever a
        download ends, written or given up)."""
        before = closes_before if closes_before is not None else self.closes_of(unique)
        return self.sim.run(EVENTUALLY, until=lambda: self.closes_of(unique) > before)

    def closes_of(self, unique):
        return sum(1 for _, u, _ in self.sim.closes if u == unique)

    def new_image(self, filler):
        """An image whose trigger prints "[NEW OFFER]" after a TOTAL line,
        padded so that its download takes several reads."""
        return build_image(self.tmp, {
            "trigger.rfs": trigger_file([(1, "TOTAL", 1)]),
            "data.rfs": data_file([(1, b"[NEW OFFER]\n")]),
            "filler": bytes(random.Random(filler).randrange(256) for _ in range(filler)),
        })

    def assert_read_in_order(self, requests, length):
        """One read after the other from the start, 512 bytes at most, each
        under a trace id of its own."""
        self.assertEqual(requests[0].offset, 0)
        at = 0
        for r in requests:
            self.assertEqual(r.offset, at, requests)
            self.assertTrue(0 < r.length <= 512, r)
            at += min(r.length, length - at)
        self.assertEqual(at, length)
        traces = [r.trace for r in requests]
        self.assertNotIn(0, traces)
        self.assertEqual(len(set(traces)), len(traces), "a trace id used twice")

    def test_a_configuration_is_stored_whole_and_applied_after_the_current_receipt(self):
        download = sitesim.config_download(self.new_image(1400), 2)
        self.assertGreater(len(download), 1024)
        # The first receipt is open while the image arrives and ends after it is stored.
        self.start_engine(first=b"Milk 1.15\n")
        self.assertTrue(self.prints(b"Milk 1.15\n"), "the receipt is open")
        self.sim.offer(self.CONFIG, sitesim.UPGRADE_CONFIG, 2, download)
        self.sim.send_table()
        self.assertTrue(self.download_ends(self.CONFIG), "no download")
        self.assertEqual(self.stored("config.img"), download)
        self.assert_read_in_order(self.sim.requests_of(self.CONFIG), len(download))
        self.feed(b"TOTAL 1.15\nThanks\n\x1dVB\x00")
        first = receipt("Milk 1.15", "TOTAL 1.15", "Thanks")
        self.assertTrue(self.prints(first), self.printed())
        self.assertTrue(self.says("configuration block is valid (version=00000002)"), "the new image is not applied")
        self.feed(receipt("Bread 2.40", "TOTAL 2.40", "Thanks"))
        self.assertTrue(self.prints(first + receipt("Bread 2.40", "TOTAL 2.40", "[NEW OFFER]", "Thanks")),
                        self.printed())

    def test_a_configuration_stored_while_input_waits_loses_none_of_it(self):
        # The engine holds its first input for a moment after start; the image
        # lands in that moment.
        download = sitesim.config_download(self.new_image(1400), 2)
        self.sim.offer(self.CONFIG, sitesim.UPGRADE_CONFIG, 2, download)
        self.start_engine(first=b"Milk 1.15\n")
        self.assertTrue(self.download_ends(self.CONFIG), "no download")
        self.feed(b"TOTAL 1.15\nThanks\n\x1dVB\x00")
        self.assertTrue(self.prints(lambda got: got.startswith(b"Milk 1.15\nTOTAL 1.15\n")), self.printed())

    def test_a_host_program_is_checked_and_stored_without_its_check_value(self):
        program = bytes(random.Random(8).randrange(256) for _ in range(1300))
        self.sim.offer(self.HOST, sitesim.UPGRADE_HOST, self.HOST_VERSION + 1, sitesim.host_image(program))
        self.sim.faults.bad_check = True
        self.start_engine()
        self.assertTrue(self.download_ends(self.HOST), "no download")
        self.assertIsNone(self.stored("upgrade.exe"), "a broken check value leaves no file")
        self.sim.faults.bad_check = False
        closes, asked = self.closes_of(self.HOST), len(self.sim.requests_of(self.HOST))
        self.sim.send_table()
        self.assertTrue(self.download_ends(self.HOST, closes_before=closes), "the next table starts it again")
        self.assertEqual(self.stored("upgrade.exe"), program)
        self.assert_read_in_order(self.sim.requests_of(self.HOST)[asked:], len(program) + 2)
        debug = self.stop_engine()
        self.assertIn("Error reading upgrade", debug)
        self.assertIn("upgrade.c: firmware validation ok", debug)

    def test_silence_mid_stream_is_given_up_and_the_next_table_starts_again(self):
        download = sitesim.config_download(self.new_image(2500), 2)
        self.sim.offer(self.CONFIG, sitesim.UPGRADE_CONFIG, 2, download)
        self.sim.faults.silent_from = 3
        self.start_engine()
        self.assertTrue(self.download_ends(self.CONFIG), "a silent server is given up")
        asked = self.sim.requests_of(self.CONFIG)
        unanswered = asked[2:]
        self.assertEqual({r.offset for r in unanswered}, {1024}, "only the unanswered read is asked again")
        gave_up = self.sim.closes[-1][2]
        self.assertGreater(gave_up - unanswered[0].time, 1.5, "given up only after the read's time-out")
        self.assertNotEqual(self.stored("config.img"), download)
        self.sim.faults.silent_from = None
        self.sim.send_table()
        self.assertTrue(self.download_ends(self.CONFIG, closes_before=1))
        self.assert_read_in_order(self.sim.requests_of(self.CONFIG)[len(asked):], len(download))
        self.assertEqual(self.stored("config.img"), download)

    def test_receipts_keep_printing_during_a_download(self):
        download = sitesim.config_download(self.new_image(9000), 2)  # eighteen reads, 0.4 s each
        self.sim.offer(self.CONFIG, sitesim.UPGRADE_CONFIG, 2, download)
        self.sim.faults.chunk_delay = 0.4
        job = receipt("Milk 1.15", "TOTAL 1.15", "Thanks")
        self.start_engine()
        self.assertTrue(self.sim.run(EVENTUALLY, until=lambda: self.sim.requests_of(self.CONFIG)), "no download")
        self.feed(job)
        self.assertTrue(self.prints(job), "the receipt was not printed whole")
        self.assertEqual(self.closes_of(self.CONFIG), 0, "the download is still under way")
        self.assertLess(self.sim.requests_of(self.CONFIG)[-1].offset + 512, len(download))
        self.assertTrue(self.download_ends(self.CONFIG))
        self.assertEqual(self.stored("config.img"), download)

    def test_each_fault_ends_its_download_and_the_next_good_one_completes(self):
        # (what, faults, whether the faulty download may still complete, the
        # reads it takes: a number, "all" or None when it varies)
        cases = [
            ("not ready", {"not_ready": 3}, True, None),
            ("more data than asked", {"oversized": 1}, False, 1),
            ("data past the image end", {"past_end": 3}, False, "all"),
            ("zero-length chunk", {"empty_from": 2}, False, 2),
            ("remote error", {"chunk_result": sitesim.CHUNK_REMOTE_ERROR}, False, 1),
            ("invalid stream", {"chunk_result": sitesim.CHUNK_INVALID}, False, 1),
            ("early end of stream", {"chunk_result": sitesim.CHUNK_END}, False, 1),
            ("broken check value", {"bad_check": True}, False, "all"),
            ("random silence", {"chunk_silence": 0.3}, None, None),
            ("wrong table size", {"table_count": 1}, False, 0),
            ("stale track", {"stale_track": True}, False, 0),
        ]
        self.start_engine()
        for n, (what, faults, may_complete, reads) in enumerate(cases):
            with self.subTest(what):
                version = 10 + n
                download = sitesim.config_download(self.new_image(1200 + n), version)
                faulty, good = 200 + 2 * n, 201 + 2 * n  # each stream's requests counted from 1
                self.sim.offers.clear()
                self.sim.offer(faulty, sitesim.UPGRADE_CONFIG, version, download)
                for name, value in faults.items():
                    setattr(self.sim.faults, name, value)
                self.sim.send_table()
                if reads == 0:
                    self.sim.run(0.8)
                else:
                    self.assertTrue(self.download_ends(faulty), "the download neither ended nor was given up")
                if reads is not None:
                    expected = -(-len(download) // 512) if reads == "all" else reads
                    self.assertEqual(len(self.sim.requests_of(faulty)), expected, "the download ends at the fault")
                self.sim.faults = sitesim.Faults()
                completed = self.stored("config.img") == download
                if may_complete is not None:
                    self.assertEqual(completed, may_complete)
                if what == "not ready":
                    asked = self.sim.requests_of(faulty)
                    self.assertEqual([r.offset for r in asked[:4]], [0] * 4)
                    self.assertEqual(len({r.trace for r in asked}), len(asked), "each asking under a new trace id")
                    for a, b in zip(asked[:3], asked[1:4]):
                        self.assertGreaterEqual(b.time - a.time, 0.09, "asked again only after a pause")
                if completed:
                    continue
                self.sim.offers.clear()
                self.sim.offer(good, sitesim.UPGRADE_CONFIG, version, download)
                self.sim.send_table()
                self.assertTrue(self.download_ends(good), "the engine no longer downloads")
                self.assertEqual(self.stored("config.img"), download)
        self.assertIsNone(self.engine.poll(), "the engine still runs")

    def test_mangled_chunks_and_random_tables_leave_it_downloading_and_printing(self):
        rng = random.Random(23)
        job = receipt("Milk 1.15", "Thanks")  # no trigger of any image acts on it
        self.start_engine()
        for n in range(12):
            if n in (1, 3):
                self.feed(job)  # printed while the downloads go on
            version = 10 + n
            self.sim.offers.clear()
            self.sim.offer(300 + n, sitesim.UPGRADE_CONFIG, version,
                           sitesim.config_download(self.new_image(900 + n), version))
            self.sim.faults.mangle = 0.5
            closes = len(self.sim.closes)
            self.sim.send_table()
            for _ in range(3):  # tables of any size and content, some under the awaited track
                entries = [(rng.randrange(2**32), rng.randrange(4), rng.randrange(2**32), rng.randrange(2**32))
                           for _ in range(rng.randrange(4))]
                table = sitesim.table_message(self.sim.last_track() if rng.random() < 0.5 else rng.randrange(2**32),
                                              entries, count=rng.randrange(256) if rng.random() < 0.3 else None)
                self.sim.send(sitesim.T_UPGRADE_TABLE, table[:rng.randrange(len(table) + 1)])
            self.sim.run(3, until=lambda: len(self.sim.closes) > closes)
        self.sim.faults = sitesim.Faults()
        self.sim.run(2.5, until=lambda: not self.sim.outgoing)  # reads in flight end or time out
        self.sim.offers.clear()
        download = sitesim.config_download(self.new_image(2000), 99)
        self.sim.offer(400, sitesim.UPGRADE_CONFIG, 99, download)
        self.sim.send_table()
        self.assertTrue(self.download_ends(400), "the engine no longer downloads")
        self.assertEqual(self.stored("config.img"), download)
        self.assertEqual(self.sim.failed, [], "every message to the engine was taken")
        self.assertTrue(self.prints(job * 2), self.printed())


@unittest.skipUnless(ENGINE_REPLAY and MKIMAGE, "ENGINE_REPLAY and MKIMAGE name no engine-replay and mkimage")
class EngineValueService(EngineWithImage):
    """A TOTAL line asks the value service for a voucher; the simulator's
    scripted answer decides what prints after the line."""

    VALUE_SERVICE = 16  # block kinds
    ESCAPED = 0x80
    VOUCHER_OK, VOUCHER_INVALID, VOUCHER_NETFAIL = 8, 9, 11

    def setUp(self):
        super().setUp()
        request = (b"vvm.key=V1\r\nvvm.request.command=GET_VOUCHER\r\nvvm.vendor=5\r\nvvm.context=VOUCHER\r\n"
                   b"vvm.request.timeout=2\r\nvvm.result_ok=VOUCHER_OK\r\nvvm.result_fail=VOUCHER_INVALID\r\n"
                   b"vvm.result_tx_fail=VOUCHER_NETFAIL\r\nline=\"TOTAL\"\r\n")
        self.old_image = build_image(self.tmp, {
            "trigger.rfs": trigger_file([(1, "TOTAL", [(1, 0), (2, self.VOUCHER_OK), (3, self.VOUCHER_NETFAIL),
                                                       (4, self.VOUCHER_INVALID)])]),
            "data.rfs": data_file([(1, request, self.VALUE_SERVICE),
                                   (2, b"Voucher \xff\x00V1:code\x00 worth \xff\x00V1:points\x00\n", self.ESCAPED),
                                   (3, b"No voucher (\xff\x00V1::resultname\x00)\n", self.ESCAPED),
                                   (4, b"Refused: \xff\x00V1::err_detail\x00\n", self.ESCAPED)]),
        })

    def run_receipts(self, *jobs):
        """Each job, (lines fed, lines printed), fed once the printer has
        what the one before should print. The image has no control table,
        so the jobs are lines without printer commands."""
        self.start_engine()
        wanted = b""
        for fed, printed in jobs:
            self.feed(lines(*fed))
            wanted += lines(*printed)
            self.assertTrue(self.prints(wanted), self.printed())
        self.stop_engine()

    def test_a_voucher_answered_late_prints_after_its_line(self):
        self.sim.answers["GET_VOUCHER"] = {"payload": {"code": "V-123", "points": "250"}, "delay": 0.6}
        self.run_receipts((["Milk 1.15", "TOTAL 1.15", "Thanks"],
                           ["Milk 1.15", "TOTAL 1.15", "Voucher V-123 worth 250", "Thanks"]))
        self.assertEqual([r["method"] for r in self.sim.requests if r["method"] == "GET_VOUCHER"], ["GET_VOUCHER"])
        voucher = next(r for r in self.sim.requests if r["method"] == "GET_VOUCHER")
        self.assertEqual((voucher["target"], voucher["lifetime"], voucher["payload"]), (5, 2, {"line": "TOTAL"}))

    def test_a_refusal_and_silence_print_their_own_blocks(self):
        answers = iter([{"status": 0, "error": ["site", "voucher", "none left"]}, {"silent": True}])
        self.sim.answers["GET_VOUCHER"] = lambda request: next(answers)
        self.run_receipts((["TOTAL 1.00"], ["TOTAL 1.00", "Refused: none left"]),
                          (["TOTAL 2.00"], ["TOTAL 2.00", "No voucher (VOUCHER FAIL)"]))


@unittest.skipUnless(ENGINE_REPLAY and MKIMAGE, "ENGINE_REPLAY and MKIMAGE name no engine-replay and mkimage")
class EngineScriptService(EngineWithImage):
    """A receipt line runs a script block that sends service requests with
    tables as payloads; the simulator records what arrives."""

    SCRIPT = 32  # block kind

    def test_a_scripts_table_arrives_in_the_value_form(self):
        script = (b"journ.send({'4006381333931', 2, {code = 'A1'}, true, '\\1\\2'}, 7, 'SCRIPT_SALE', 'AUDITABLE') "
                  b"local ok, why = journ.send({}, 65537, 'WRONG_TARGET') "
                  b"journ.send({ok = ok, why = why}, 2, 'SCRIPT_RESULT')")
        self.old_image = build_image(self.tmp, {"trigger.rfs": trigger_file([(1, "LOYALTY", 1)]),
                                                "data.rfs": data_file([(1, script, self.SCRIPT)])})
        self.start_engine()
        self.feed(lines("Milk 1.15", "LOYALTY 1234", "TOTAL 1.15"))

        def methods():
            return [r["method"] for r in self.sim.requests]

        # The two requests may come in either order: both are awaited.
        self.assertTrue(self.sim.run(EVENTUALLY, until=lambda: {"SCRIPT_SALE", "SCRIPT_RESULT"} <= set(methods())),
                        methods())
        sale = next(r for r in self.sim.requests if r["method"] == "SCRIPT_SALE")
        expected = ["4006381333931", 2, {"code": "A1"}, True, b"\x01\x02"]
        self.assertEqual(sale["payload"], expected)
        self.assertEqual(sale["raw"], sitesim.encode(expected))
        self.assertEqual((sale["target"], sale["priority"], sale["lifetime"], sale["tag_id"]), (7, 0, 999, 0))
        self.assertEqual(sale["modifiers"], sitesim.WIRE_ONE_WAY | sitesim.WIRE_PERSISTANT | sitesim.WIRE_AUDITABLE)
        self.assertTrue(sale["logical_id"].isdigit(), sale["logical_id"])
        result = next(r for r in self.sim.requests if r["method"] == "SCRIPT_RESULT")
        self.assertEqual(result["payload"], {"ok": False, "why": "second argument must be a target from 0 to 65535"})
        self.assertEqual(result["target"], 2)
        self.assertNotIn("WRONG_TARGET", methods(), "a target past 16 bits reaches no other")
        self.assertEqual(methods().count("SCRIPT_SALE"), 1, "a one-way request is sent once")
        self.assertTrue(self.prints(lines("Milk 1.15", "LOYALTY 1234", "TOTAL 1.15")), self.printed())
