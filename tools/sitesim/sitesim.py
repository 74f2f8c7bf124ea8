#!/usr/bin/env python3
"""A site controller for tests: the server half of the engine's reliable
datagram link over UDP, the service methods with scripted answers, and faults
to inject.

It is written from the wire formats alone and shares no code with the engine,
so that it checks them independently. Use it as a module:

    sim = SiteSim(bind="127.0.0.2", engine="127.0.0.1")
    sim.run(3, until=lambda: sim.registered)

Service requests (SEND) are recorded in `requests` (method, target, wire
modifiers, logical id, payload decoded from the value form and its raw
bytes), accepted and answered with status 1 and an empty
map unless `answers[method]` says otherwise: a dict (or a callable taking the
request and returning one) with "ack" (0 accepts, other values reject),
"status", "payload", "error" (source, type, detail), "delay" (seconds between
the acceptance and the response), "silent" (no answer at all) or
"no_response" (the acceptance only). REPORTs are acknowledged.
Faults are set on `faults`; `send_malformed`, `ping_from` and `time_set`
inject the rest.

Images offered in the upgrade table and served as streams are set with
`offer(unique, type, version, data)`; `host_image` and `config_download`
build them. Every table request, chunk request and close is recorded.

or from the command line:

    python3 tools/sitesim/sitesim.py --bind 127.0.0.2 --engine 127.0.0.1 --seconds 30
    python3 tools/sitesim/sitesim.py --offer-config new.img --config-version 7
"""

import argparse
import json
import os
import random
import select
import socket
import struct
import sys
import time

PORT = 22271

# Message types.
T_REGISTER = 0
T_REGISTERED = 1
T_PING = 2
T_PONG = 3
T_TIME_SET = 4
T_UPGRADE_TABLE_REQ = 6
T_UPGRADE_TABLE = 7
T_STREAM_CHUNK_REQ = 8
T_STREAM_CHUNK = 9
T_STREAM_CLOSE = 10
T_PROBE = 11
T_SERVICE_SEND = 0x7000
T_SERVICE_SEND_ACK = 0x7001
T_SERVICE_RESPONSE = 0x7002
T_SERVICE_ENQUIRE = 0x7003
T_SERVICE_REPORT = 0x7004
T_SERVICE_REPORT_ACK = 0x7005
SECURE_FLAG = 0x8000

ACK_FLAG = 0x8000
FRAGMENT_FLAG = 0x4000
ID_MASK = 0x3FFF
MAX_ID = 16383
PIECE = 1016
LARGEST_WHOLE = 1022  # message bytes that still go in one 1024-byte datagram
MAX_PAYLOAD = 65535
MAX_MESSAGE = 4 + 16 + 65536
HISTORY = 128
RETRY_S = 0.100
TRANSMISSIONS = 3
PING_S = 1.0
REASSEMBLY_PURGE_S = 30.0

SEND_HEADER = struct.Struct("<BI")  # version, traceId
SEND_DTO = struct.Struct("<iih HBBBBB I h I I")
RESPONSE_DTO = struct.Struct("<iBBhhh")
SERVICE_VERSION = 1

# Wire modifier bits of a SEND.
WIRE_ONE_WAY = 1 << 0
WIRE_REVERSIBLE = 1 << 2
WIRE_TRANSIENT = 1 << 3
WIRE_PERSISTANT = 1 << 4
WIRE_SECURE = 1 << 5
WIRE_AUDITABLE = 1 << 6


# Upgrade table and streams.
TABLE_REQUEST = struct.Struct("<IBHB6s")  # track, arch, product, compat, id
TABLE_HEAD = struct.Struct("<IB")         # track echoed, entry count
TABLE_ENTRY = struct.Struct("<IBII")      # unique, type, version, length
CHUNK_REQUEST = struct.Struct("<IIII")    # trace, unique, offset, length
CHUNK_HEAD = struct.Struct("<IBH")        # trace, result, data length
STREAM_CLOSE = struct.Struct("<II")       # trace, unique

UPGRADE_HOST = 0       # host-program image
UPGRADE_CONFIG = 1
UPGRADE_EXTENSION = 2

CHUNK_DATA = 0
CHUNK_INVALID = 1
CHUNK_END = 2
CHUNK_NOT_READY = 3
CHUNK_REMOTE_ERROR = 9  # any value above 3

CONFIG_VERSION_MASK = 0x7FFFFFFF
IMAGE_MAGIC = 0x0C0FFEE0
FCS_GOOD_RESIDUE = 0xF0B8


# ---- images offered for download

def fcs16(data, fcs=0xFFFF):
    """PPP's FCS-16 (reflected polynomial 0x8408), bit by bit."""
    for byte in data:
        fcs ^= byte
        for _ in range(8):
            fcs = (fcs >> 1) ^ 0x8408 if fcs & 1 else fcs >> 1
    return fcs


def seal(data):
    """`data` with its complemented FCS-16 appended low byte first: the FCS
    over the result is the good residue."""
    return bytes(data) + struct.pack("<H", fcs16(data) ^ 0xFFFF)


def host_image(program):
    """A host-program download: the program, then its check value."""
    return seal(program)


def config_download(image, version):
    """A configuration download: the 31-bit version, then the image."""
    return struct.pack("<I", version & CONFIG_VERSION_MASK) + bytes(image)


def is_bare_config(data):
    return len(data) >= 4 and struct.unpack_from("<I", data)[0] == IMAGE_MAGIC


def table_message(track, entries, count=None):
    """NET_T_DEVICE_UPGRADE_TABLE: entries are (unique, type, version, length);
    `count` puts another number in the count field."""
    return (TABLE_HEAD.pack(track, len(entries) if count is None else count & 0xFF) +
            b"".join(TABLE_ENTRY.pack(*e) for e in entries))


def parse_table(payload):
    """(track, [(unique, type, version, length)]) of a table whose size fits its count, else None."""
    if len(payload) < TABLE_HEAD.size:
        return None
    track, count = TABLE_HEAD.unpack_from(payload)
    if len(payload) != TABLE_HEAD.size + TABLE_ENTRY.size * count:
        return None
    return track, [TABLE_ENTRY.unpack_from(payload, TABLE_HEAD.size + TABLE_ENTRY.size * i) for i in range(count)]


def chunk_message(trace, result, data=b""):
    return CHUNK_HEAD.pack(trace, result, len(data)) + bytes(data)


def parse_chunk(payload):
    """(trace, result, data) of a chunk whose data are all present, else None."""
    if len(payload) < CHUNK_HEAD.size:
        return None
    trace, result, length = CHUNK_HEAD.unpack_from(payload)
    if len(payload) < CHUNK_HEAD.size + length:
        return None
    return trace, result, bytes(payload[CHUNK_HEAD.size:CHUNK_HEAD.size + length])


class Offer:
    """One image in the upgrade table, served as stream `unique`."""

    def __init__(self, unique, type, version, data, in_table=True):
        self.unique = unique
        self.type = type
        self.version = version
        self.data = bytes(data)
        self.in_table = in_table

    def entry(self):
        return (self.unique, self.type, self.version, len(self.data))


class ChunkRequest:
    def __init__(self, trace, unique, offset, length, time):
        self.trace, self.unique, self.offset, self.length, self.time = trace, unique, offset, length, time

    def __repr__(self):
        return "ChunkRequest(trace=%d, unique=%d, offset=%d, length=%d)" % (
            self.trace, self.unique, self.offset, self.length)


# ---- the dynamic value form (big-endian, tagged)

class Timestamp(int):
    """Seconds since 1970, encoded with its own token."""


class FormatError(ValueError):
    """Bytes that are not a value."""


def encode(v):
    if v is None:
        return b"n"
    if v is True:
        return b"t"
    if v is False:
        return b"f"
    if isinstance(v, Timestamp):
        return b"c" + struct.pack(">I", int(v) & 0xFFFFFFFF)
    if isinstance(v, int):
        if -2**31 <= v < 2**31:
            return b"i" + struct.pack(">i", v)
        return b"l" + struct.pack(">q", v)
    if isinstance(v, float):
        return b"d" + struct.pack(">d", v)
    if isinstance(v, str):
        b = v.encode("utf-8")
        return b"s" + struct.pack(">H", len(b)) + b
    if isinstance(v, (bytes, bytearray)):
        return b"b" + struct.pack(">I", len(v)) + bytes(v)
    if isinstance(v, dict):
        out = b"m"
        for k, x in v.items():
            kb = k.encode("utf-8") + b"\0"
            out += b"k" + struct.pack(">H", len(kb)) + kb + encode(x)
        return out + b"x"
    if isinstance(v, (list, tuple)):
        return b"a" + b"".join(encode(x) for x in v) + b"x"
    raise TypeError("no value form for %r" % (v,))


def decode(data):
    """One value from the start of `data`: (value, bytes used)."""
    def need(at, n):
        if at + n > len(data):
            raise FormatError("value runs past the end")

    def one(at):
        need(at, 1)
        tok = data[at:at + 1]
        at += 1
        if tok == b"n":
            return None, at
        if tok == b"t":
            return True, at
        if tok == b"f":
            return False, at
        if tok in (b"i", b"c"):
            need(at, 4)
            fmt = ">i" if tok == b"i" else ">I"
            v = struct.unpack_from(fmt, data, at)[0]
            return (v if tok == b"i" else Timestamp(v)), at + 4
        if tok in (b"l", b"d"):
            need(at, 8)
            return struct.unpack_from(">q" if tok == b"l" else ">d", data, at)[0], at + 8
        if tok == b"s":
            need(at, 2)
            n = struct.unpack_from(">H", data, at)[0]
            need(at + 2, n)
            return data[at + 2:at + 2 + n].decode("utf-8", "replace"), at + 2 + n
        if tok == b"b":
            need(at, 4)
            n = struct.unpack_from(">I", data, at)[0]
            need(at + 4, n)
            return bytes(data[at + 4:at + 4 + n]), at + 4 + n
        if tok == b"m":
            out = {}
            while True:
                need(at, 1)
                if data[at:at + 1] == b"x":
                    return out, at + 1
                if data[at:at + 1] != b"k":
                    raise FormatError("map entry without its key")
                need(at + 1, 2)
                n = struct.unpack_from(">H", data, at + 1)[0]
                need(at + 3, n)
                key = data[at + 3:at + 3 + n]
                if n < 1 or key[-1:] != b"\0":
                    raise FormatError("key without its NUL")
                k = key.split(b"\0", 1)[0].decode("utf-8", "replace")
                out[k], at = one(at + 3 + n)
        if tok == b"a":
            out = []
            while True:
                need(at, 1)
                if data[at:at + 1] == b"x":
                    return out, at + 1
                v, at = one(at)
                out.append(v)
        raise FormatError("unknown token %r" % tok)

    return one(0)


# ---- TEA (Wheeler and Needham, 32 cycles) for the enciphered types

TEA_DELTA = 0x9E3779B9
MASK32 = 0xFFFFFFFF


def tea_encipher(v0, v1, k):
    total = 0
    for _ in range(32):
        total = (total + TEA_DELTA) & MASK32
        v0 = (v0 + ((((v1 << 4) + k[0]) & MASK32) ^ ((v1 + total) & MASK32) ^ (((v1 >> 5) + k[1]) & MASK32))) & MASK32
        v1 = (v1 + ((((v0 << 4) + k[2]) & MASK32) ^ ((v0 + total) & MASK32) ^ (((v0 >> 5) + k[3]) & MASK32))) & MASK32
    return v0, v1


def tea_decipher(v0, v1, k):
    total = (TEA_DELTA * 32) & MASK32
    for _ in range(32):
        v1 = (v1 - ((((v0 << 4) + k[2]) & MASK32) ^ ((v0 + total) & MASK32) ^ (((v0 >> 5) + k[3]) & MASK32))) & MASK32
        v0 = (v0 - ((((v1 << 4) + k[0]) & MASK32) ^ ((v1 + total) & MASK32) ^ (((v1 >> 5) + k[1]) & MASK32))) & MASK32
        total = (total - TEA_DELTA) & MASK32
    return v0, v1


def tea_blocks(data, key_bytes, encipher):
    """Each whole 8-byte block of `data`, two little-endian words, under a 16-byte key."""
    k = struct.unpack("<4I", key_bytes)
    out = bytearray(data)
    for at in range(0, len(data) - len(data) % 8, 8):
        v = struct.unpack_from("<2I", data, at)
        struct.pack_into("<2I", out, at, *(tea_encipher if encipher else tea_decipher)(v[0], v[1], k))
    return bytes(out)


def secure_message(mtype, payload, link_key, message_key=None):
    """An enciphered message: the message key under the link key, then the
    payload padded with zeros to whole blocks under the message key."""
    message_key = message_key or os.urandom(16)
    padded = payload + b"\0" * (-len(payload) % 8)
    return (struct.pack("<HH", mtype | SECURE_FLAG, len(payload)) + tea_blocks(message_key, link_key, True) +
            tea_blocks(padded, message_key, True))


def open_secure(msg, link_key):
    """(type, payload) of an enciphered message, or None when it is short."""
    mtype, length = struct.unpack_from("<HH", msg)
    body = msg[4:]
    if len(body) < 16:
        return None
    message_key = tea_blocks(body[:16], link_key, False)
    data = body[16:]
    data = tea_blocks(data[:len(data) - len(data) % 8], message_key, False)
    if length > len(data):
        return None
    return mtype & ~SECURE_FLAG, data[:length]


# ---- the link's datagrams

def message(mtype, payload=b""):
    return struct.pack("<HH", mtype, len(payload)) + payload


def unreliable(mtype, payload=b""):
    return struct.pack("<H", 0) + message(mtype, payload)


def ack_datagram(pid):
    return struct.pack("<H", pid | ACK_FLAG)


def is_plain_ping(d):
    if len(d) < 6:
        return False
    hdr, mtype = struct.unpack_from("<HH", d)
    return hdr & (ACK_FLAG | FRAGMENT_FLAG) == 0 and mtype == T_PING


def pieces(msg):
    """The pieces a message goes in: [] when it goes whole, else (number,
    bytes): 1016 bytes each while at least that many remain, then the last,
    number 0, with the rest (empty when the message ends on a boundary)."""
    if len(msg) <= LARGEST_WHOLE:
        return []
    out, offset, number = [], 0, 1
    while True:
        remaining = len(msg) - offset
        if remaining < PIECE:
            out.append((0, msg[offset:]))
            return out
        out.append((number, msg[offset:offset + PIECE]))
        offset += PIECE
        number += 1


class Outgoing:
    """One reliable message on its way to the engine."""

    def __init__(self, mtype, msg, on_done):
        self.mtype = mtype
        self.msg = msg
        self.parts = pieces(msg)
        self.index = 0
        self.unique = 0
        self.pid = 0
        self.sent = 0
        self.due = 0.0
        self.on_done = on_done

    def datagram(self):
        if not self.parts:
            return struct.pack("<H", self.pid) + self.msg
        number, data = self.parts[self.index]
        return struct.pack("<HHHH", self.pid | FRAGMENT_FLAG, self.unique, number, len(data)) + data


class Faults:
    """What the simulator does wrong on purpose."""

    def __init__(self):
        self.drop = 0.0        # share of datagrams to the engine left unsent
        self.drop_in = 0.0     # share of datagrams from the engine ignored
        self.duplicate = 0.0   # share sent twice
        self.reorder = 0.0     # share held back and sent after the next one
        self.delay = 0.0       # seconds every datagram waits
        self.silent = False    # sends nothing and hears nothing
        # Upgrade table.
        self.table_count = 0       # added to the table's entry count: its size no longer fits
        self.stale_track = False   # the table echoes a track other than the one asked with
        # Streams. Request numbers count the chunk requests of one stream from 1.
        self.not_ready = 0         # the first N requests of a stream are answered "not ready"
        self.silent_from = None    # request K of a stream and every later one go unanswered
        self.chunk_silence = 0.0   # share of chunk requests left unanswered
        self.chunk_result = None   # every request answered with this result and no data
        self.bad_check = False     # images served with their last check byte flipped
        self.oversized = 0         # data chunks carry this many bytes more than asked
        self.past_end = 0          # the chunk that reaches an image's end runs this far past it
        self.empty_from = None     # data answers to request K of a stream and later carry no data
        self.chunk_delay = 0.0     # seconds each chunk answer waits (a slow server; the request is acknowledged)
        self.mangle = 0.0          # share of chunk answers with a byte changed, cut short or lengthened


class SiteSim:
    def __init__(self, bind="127.0.0.2", engine="127.0.0.1", port=PORT, seed=1,
                 trans_id=0, frag_id=0, answer_register=True, ping=True, log=None, key=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # beside a terminal of this machine that holds the port on every address
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((bind, port))
        self.sock.setblocking(False)
        self.bind = bind
        self.engine = (engine, port)
        self.rng = random.Random(seed)
        self.faults = Faults()
        self.trans_id = trans_id
        self.frag_id = frag_id
        self.answer_register = answer_register
        self.ping = ping
        self.log = log
        self.key = key            # the link key (16 bytes) for enciphered types, or None
        self.registered = False
        self.registers = 0
        self.engine_pings = 0
        self.heard = 0.0         # when the engine was last heard
        self.next_id = 0
        self.next_unique = 0
        self.history = []
        self.reassembly = {}      # unique -> [next number, bytes, last time]
        self.outgoing = []
        self.delayed = []         # (due, datagram)
        self.held = None          # a datagram held back for reordering
        self.last_ping = 0.0
        self.received = []        # (type, payload) of messages without a handler here
        self.failed = []          # types of messages given up
        self.delivered = []       # types of messages acknowledged
        # Services.
        self.requests = []        # every SEND as a dict
        self.trace_ids = {}       # traceId -> times seen
        self.answers = {}         # method -> answer dict or callable(request) -> answer dict
        self.reports = []         # every REPORT: (tranId, [(track_id, state)])
        self.report_acks = True
        self.next_track = 0
        # Upgrades and streams.
        self.offers = {}          # unique -> Offer, in the order offered
        self.table_requests = []  # (track, arch, product, compat, id, time)
        self.tables_sent = 0
        self.chunk_requests = []  # every ChunkRequest
        self.stream_requests = {}  # unique -> chunk requests so far
        self.closes = []          # (trace, unique, time)
        self.held_chunks = []     # (due, payload) of chunk answers held back
        self.held_responses = []  # (due, trace, answer) of service responses held back

    def close(self):
        self.sock.close()

    # -- sending

    def _put(self, datagram, to=None):
        if self.faults.silent:
            return
        to = to or self.engine
        if self.rng.random() < self.faults.drop:
            return
        copies = 2 if self.rng.random() < self.faults.duplicate else 1
        for _ in range(copies):
            if self.faults.delay:
                self.delayed.append((time.monotonic() + self.faults.delay, datagram, to))
            elif self.held is None and self.rng.random() < self.faults.reorder:
                self.held = (datagram, to)
            else:
                self.sock.sendto(datagram, to)
                if self.held is not None:
                    self.sock.sendto(*self.held)
                    self.held = None

    def send_raw(self, datagram, to=None):
        """A datagram as it is, past every fault."""
        self.sock.sendto(datagram, to or self.engine)

    def send_unreliable(self, mtype, payload=b""):
        self._put(unreliable(mtype, payload))

    def send(self, mtype, payload=b"", on_done=None):
        """A reliable message; on_done(True/False) once acknowledged or given up.
        A type with SECURE_FLAG is enciphered under the link key."""
        if len(payload) > MAX_PAYLOAD:
            raise ValueError("a message carries at most %d payload bytes" % MAX_PAYLOAD)
        if mtype & SECURE_FLAG:
            if not self.key:
                raise ValueError("no link key for an enciphered type")
            msg = secure_message(mtype, payload, self.key)
        else:
            msg = message(mtype, payload)
        out = Outgoing(mtype, msg, on_done)
        out.pid = self._new_id()
        if out.parts:
            self.next_unique = (self.next_unique + 1) & 0xFFFF
            out.unique = self.next_unique
        self.outgoing.append(out)
        return out

    def _new_id(self):
        self.next_id = self.next_id % MAX_ID + 1
        return self.next_id

    def send_malformed(self, count=1):
        for _ in range(count):
            n = self.rng.randrange(0, 40)
            self.send_raw(bytes(self.rng.randrange(256) for _ in range(n)))

    def ping_from(self, address):
        """A plain ping from a second controller's address."""
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind((address, PORT))
            s.sendto(unreliable(T_PING), self.engine)
        finally:
            s.close()

    def time_set(self, utc, local):
        """TIME_SET from two time.struct_time records (months 1-12, full years)."""
        def stamp(t):
            return struct.pack("<BBBBBHBH", t.tm_sec, t.tm_min, t.tm_hour, (t.tm_wday + 1) % 7,
                               t.tm_mday, t.tm_yday - 1, t.tm_mon, t.tm_year)
        self.send(T_TIME_SET, stamp(utc) + stamp(local))

    # -- receiving

    def _datagram(self, d):
        if self.faults.silent or self.rng.random() < self.faults.drop_in:
            return
        self.heard = time.monotonic()
        if len(d) < 2:
            return
        hdr = struct.unpack_from("<H", d)[0]
        pid = hdr & ID_MASK
        if hdr & ACK_FLAG:
            self._acked(pid)
            return
        if pid:
            self._put(ack_datagram(pid))
            if pid in self.history:
                return
            self.history.append(pid)
            del self.history[:-HISTORY]
        body = d[2:]
        if hdr & FRAGMENT_FLAG:
            self._fragment(body)
        else:
            self._message(body)

    def _fragment(self, body):
        if len(body) < 6:
            return
        unique, number, length = struct.unpack_from("<HHH", body)
        data = body[6:6 + length]
        if len(data) < length:
            return
        slot = self.reassembly.get(unique)
        if slot is None:
            if number != 1:
                return
            slot = self.reassembly[unique] = [1, b"", time.monotonic()]
        if number not in (0, slot[0]):
            return
        if len(slot[1]) + length > MAX_MESSAGE:
            del self.reassembly[unique]
            return
        slot[0], slot[1], slot[2] = number + 1, slot[1] + data, time.monotonic()
        if number == 0:
            del self.reassembly[unique]
            self._message(slot[1])

    def _message(self, msg):
        if len(msg) < 4:
            return
        mtype, length = struct.unpack_from("<HH", msg)
        payload = msg[4:]
        if mtype & SECURE_FLAG:
            opened = open_secure(msg, self.key) if self.key else None
            if opened is None:
                return
            mtype, payload = opened
        elif length > len(payload):
            return
        payload = payload[:length]
        if mtype == T_REGISTER:
            self.registers += 1
            if self.answer_register:
                self.send_unreliable(T_REGISTERED, struct.pack("<HH", self.trans_id, self.frag_id))
                self.registered = True
                self.history = []
        elif mtype == T_PING:
            self.engine_pings += 1
            self.send_unreliable(T_PONG)
        elif mtype == T_SERVICE_SEND:
            self._service_send(payload)
        elif mtype == T_SERVICE_REPORT:
            self._service_report(payload)
        elif mtype == T_UPGRADE_TABLE_REQ:
            self._table_request(payload)
        elif mtype == T_STREAM_CHUNK_REQ:
            self._chunk_request(payload)
        elif mtype == T_STREAM_CLOSE:
            if len(payload) >= STREAM_CLOSE.size:
                self.closes.append(STREAM_CLOSE.unpack_from(payload) + (time.monotonic(),))
        else:
            self.received.append((mtype, payload))

    def _acked(self, pid):
        for out in self.outgoing:
            if out.pid != pid:
                continue
            if out.parts and out.index + 1 < len(out.parts):
                out.index += 1
                out.pid = self._new_id()
                out.sent = 0
                out.due = 0.0
                return
            self.outgoing.remove(out)
            self.delivered.append(out.mtype)
            if out.on_done:
                out.on_done(True)
            return

    # -- services

    def _service_send(self, payload):
        if len(payload) < SEND_HEADER.size + SEND_DTO.size:
            return
        version, trace = SEND_HEADER.unpack_from(payload)
        (priority, target, method_sz, year, mon, mday, hour, minute, sec, lifetime, logical_sz,
         tag_id, modifiers) = SEND_DTO.unpack_from(payload, SEND_HEADER.size)
        at = SEND_HEADER.size + SEND_DTO.size
        if method_sz < 0 or logical_sz < 0 or at + method_sz + logical_sz > len(payload):
            return

        def text(raw):
            return raw.split(b"\0", 1)[0].decode("utf-8", "replace")

        method = text(payload[at:at + method_sz])
        logical = text(payload[at + method_sz:at + method_sz + logical_sz])
        rest = payload[at + method_sz + logical_sz:]
        value = None
        if rest:
            try:
                value, _ = decode(rest)
            except ValueError:
                value = None
        req = dict(version=version, trace=trace, priority=priority, target=target, method=method,
                   logical_id=logical, lifetime=lifetime, tag_id=tag_id, modifiers=modifiers,
                   time=(year, mon, mday, hour, minute, sec), payload=value, raw=rest)
        self.requests.append(req)
        self.trace_ids[trace] = self.trace_ids.get(trace, 0) + 1
        answer = self.answers.get(method, {})
        if callable(answer):
            answer = answer(req)
        if answer.get("silent"):
            return
        self.send(T_SERVICE_SEND_ACK, SEND_HEADER.pack(SERVICE_VERSION, trace) + bytes([answer.get("ack", 0)]))
        if answer.get("ack", 0) != 0 or modifiers & WIRE_ONE_WAY or answer.get("no_response"):
            return
        if answer.get("delay"):
            self.held_responses.append((time.monotonic() + answer["delay"], trace, answer))
            return
        self._answer(trace, answer)

    def _answer(self, trace, answer):
        self.respond(trace, status=answer.get("status", 1), payload=answer.get("payload", {}),
                     error=answer.get("error"))

    def respond(self, trace, status=1, payload=None, error=None, track_id=None):
        """A RESPONSE; `error` is (source, type, detail) or None (then no texts follow)."""
        if track_id is None:
            self.next_track += 1
            track_id = self.next_track
        texts = b""
        sizes = (0, 0, 0)
        if error:
            raw = [t.encode("utf-8") + b"\0" for t in error]
            texts = b"".join(raw)
            sizes = tuple(len(r) for r in raw)
        body = (SEND_HEADER.pack(SERVICE_VERSION, trace) +
                RESPONSE_DTO.pack(track_id, status, 1 if error else 0, *sizes) + texts +
                (encode(payload) if payload is not None else b""))
        self.send(T_SERVICE_RESPONSE, body)
        return track_id

    def _service_report(self, payload):
        if len(payload) < 6:
            return
        tran, count = struct.unpack_from("<Ih", payload)
        if count < 0 or len(payload) < 6 + 5 * count:
            return
        items = [struct.unpack_from("<Ib", payload, 6 + 5 * i) for i in range(count)]
        self.reports.append((tran, items))
        if self.report_acks:
            self.send(T_SERVICE_REPORT_ACK, struct.pack("<I", tran))

    def enquire(self, track_ids):
        self.send(T_SERVICE_ENQUIRE, struct.pack("<h", len(track_ids)) +
                  b"".join(struct.pack("<I", t) for t in track_ids))

    # -- upgrades and streams

    def offer(self, unique, type, version, data, in_table=True):
        """Serves `data` as stream `unique` and, with `in_table`, lists it in
        the upgrade table; offering a unique again replaces its image."""
        self.offers.pop(unique, None)
        self.offers[unique] = Offer(unique, type, version, data, in_table)
        return self.offers[unique]

    def withdraw(self, unique):
        self.offers.pop(unique, None)

    def last_track(self):
        return self.table_requests[-1][0] if self.table_requests else 0

    def send_table(self, track=None):
        """The upgrade table, by default under the track of the last request
        (the engine takes it as the answer it is waiting for)."""
        track = self.last_track() if track is None else track
        if self.faults.stale_track:
            track = (track + 1) & MASK32
        entries = [o.entry() for o in self.offers.values() if o.in_table]
        self.tables_sent += 1
        self.send(T_UPGRADE_TABLE, table_message(track, entries, len(entries) + self.faults.table_count))

    def _table_request(self, payload):
        if len(payload) < TABLE_REQUEST.size:
            return
        self.table_requests.append(TABLE_REQUEST.unpack_from(payload) + (time.monotonic(),))
        self.send_table()

    def served(self, unique):
        """The bytes stream `unique` is served with, faults included."""
        image = self.offers[unique].data
        if self.faults.bad_check and image:
            image = image[:-1] + bytes([image[-1] ^ 0xFF])
        return image

    def _chunk_request(self, payload):
        if len(payload) < CHUNK_REQUEST.size:
            return
        trace, unique, offset, length = CHUNK_REQUEST.unpack_from(payload)
        self.chunk_requests.append(ChunkRequest(trace, unique, offset, length, time.monotonic()))
        number = self.stream_requests[unique] = self.stream_requests.get(unique, 0) + 1
        f = self.faults
        if f.silent_from is not None and number >= f.silent_from:
            return
        if f.chunk_silence and self.rng.random() < f.chunk_silence:
            return
        if f.chunk_result is not None:
            self._answer_chunk(chunk_message(trace, f.chunk_result))
        elif number <= f.not_ready:
            self._answer_chunk(chunk_message(trace, CHUNK_NOT_READY))
        elif unique not in self.offers:
            self._answer_chunk(chunk_message(trace, CHUNK_INVALID))
        else:
            image = self.served(unique)
            if offset >= len(image):
                self._answer_chunk(chunk_message(trace, CHUNK_END))
                return
            data = image[offset:offset + length]
            if f.empty_from is not None and number >= f.empty_from:
                data = b""
            elif f.oversized:
                data = (image[offset:] + bytes(length + f.oversized))[:length + f.oversized]
            elif f.past_end and offset + len(data) >= len(image):
                data += bytes(f.past_end)
            self._answer_chunk(chunk_message(trace, CHUNK_DATA, data[:MAX_PAYLOAD - CHUNK_HEAD.size]))

    def _answer_chunk(self, payload):
        if self.faults.mangle and self.rng.random() < self.faults.mangle:
            payload = self._mangled(payload)
        if self.faults.chunk_delay:
            self.held_chunks.append((time.monotonic() + self.faults.chunk_delay, payload))
        else:
            self.send(T_STREAM_CHUNK, payload)

    def _mangled(self, payload):
        b = bytearray(payload)
        how = self.rng.randrange(3)
        if how == 0 and b:
            b[self.rng.randrange(len(b))] = self.rng.randrange(256)
        elif how == 1:
            del b[self.rng.randrange(len(b) + 1):]
        else:
            b += bytes(self.rng.randrange(256) for _ in range(self.rng.randrange(1, 16)))
        return bytes(b)

    def requests_of(self, unique):
        return [r for r in self.chunk_requests if r.unique == unique]

    # -- running

    def step(self, timeout=0.005):
        now = time.monotonic()
        if self.ping and now - self.last_ping >= PING_S:
            self.last_ping = now
            self._put(unreliable(T_PING))
        for out in list(self.outgoing):
            if now < out.due:
                continue
            if out.sent >= TRANSMISSIONS:
                self.outgoing.remove(out)
                self.failed.append(out.mtype)
                if out.on_done:
                    out.on_done(False)
                continue
            out.sent += 1
            out.due = now + RETRY_S
            self._put(out.datagram())
        for entry in [e for e in self.held_responses if e[0] <= now]:
            self.held_responses.remove(entry)
            self._answer(entry[1], entry[2])
        for entry in [e for e in self.held_chunks if e[0] <= now]:
            self.held_chunks.remove(entry)
            self.send(T_STREAM_CHUNK, entry[1])
        for entry in [e for e in self.delayed if e[0] <= now]:
            self.delayed.remove(entry)
            if not self.faults.silent:
                self.sock.sendto(entry[1], entry[2])
        for unique in [u for u, s in self.reassembly.items() if now - s[2] >= REASSEMBLY_PURGE_S]:
            del self.reassembly[unique]
        ready, _, _ = select.select([self.sock], [], [], timeout)
        while ready:
            try:
                d, frm = self.sock.recvfrom(65536)
            except BlockingIOError:
                break
            if frm == self.engine:
                self._datagram(d)

    def run(self, seconds, until=None):
        """Steps for `seconds`, or until `until()` is true; returns whether it was."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.step()
            if until and until():
                return True
        return until() if until else True


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--bind", default="127.0.0.2", help="loopback address to listen on")
    p.add_argument("--engine", default="127.0.0.1", help="the engine's loopback address")
    p.add_argument("--seconds", type=float, default=0, help="run this long (0: until interrupted)")
    p.add_argument("--drop", type=float, default=0.0)
    p.add_argument("--duplicate", type=float, default=0.0)
    p.add_argument("--reorder", type=float, default=0.0)
    p.add_argument("--delay-ms", type=float, default=0.0)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--time-set", action="store_true", help="send TIME_SET once registered")
    number = lambda text: int(text, 0)  # noqa: E731
    p.add_argument("--offer-config", metavar="FILE",
                   help="offer a configuration image (as mkimage writes it, or a stored config.img)")
    p.add_argument("--config-version", type=number, default=None,
                   help="its version (default: a stored config.img's own, else 1)")
    p.add_argument("--config-stream", type=number, default=101, help="its stream id")
    p.add_argument("--offer-host", metavar="FILE", help="offer a host program (its check value is appended)")
    p.add_argument("--host-version", type=number, default=0x00010001)
    p.add_argument("--host-stream", type=number, default=102, help="its stream id")
    p.add_argument("--not-ready", type=int, default=0, help="answer the first N requests of a stream 'not ready'")
    p.add_argument("--silent-from", type=int, default=None, help="leave request K of a stream and later unanswered")
    p.add_argument("--bad-check", action="store_true", help="serve images with a broken check value")
    p.add_argument("--answer", action="append", default=[], metavar="METHOD=JSON",
                   help='script the answer to a service method, e.g. GET_STOCK=\'{"payload": {"voucher": "V-1"}, '
                        '"delay": 0.5}\' or GET_STOCK=\'{"status": 0, "error": ["pos", "stock", "none"]}\'')
    args = p.parse_args(argv)
    for a in (args.bind, args.engine):
        if not a.startswith("127."):
            p.error("only loopback addresses: " + a)
    sim = SiteSim(bind=args.bind, engine=args.engine, seed=args.seed)
    sim.faults.drop, sim.faults.duplicate, sim.faults.reorder = args.drop, args.duplicate, args.reorder
    sim.faults.delay = args.delay_ms / 1000.0
    sim.faults.not_ready, sim.faults.silent_from, sim.faults.bad_check = args.not_ready, args.silent_from, args.bad_check
    for scripted in args.answer:
        method, _, text = scripted.partition("=")
        try:
            answer = json.loads(text)
        except ValueError as e:
            p.error("--answer %s: %s" % (method, e))
        if not method or not isinstance(answer, dict):
            p.error("--answer wants METHOD={...}: " + scripted)
        sim.answers[method] = answer
    if args.offer_config:
        with open(args.offer_config, "rb") as f:
            data = f.read()
        if is_bare_config(data):
            data = config_download(data, 1 if args.config_version is None else args.config_version)
        elif args.config_version is not None:
            data = config_download(data[4:], args.config_version)
        version = struct.unpack_from("<I", data)[0] & CONFIG_VERSION_MASK if len(data) >= 4 else 0
        sim.offer(args.config_stream, UPGRADE_CONFIG, version, data)
    if args.offer_host:
        with open(args.offer_host, "rb") as f:
            sim.offer(args.host_stream, UPGRADE_HOST, args.host_version, host_image(f.read()))
    end = time.monotonic() + args.seconds if args.seconds else None
    time_sent = False
    try:
        while end is None or time.monotonic() < end:
            sim.step(0.01)
            if args.time_set and sim.registered and not time_sent:
                sim.time_set(time.gmtime(), time.localtime())
                time_sent = True
    except KeyboardInterrupt:
        pass
    print("registers=%d pings=%d requests=%d reports=%d delivered=%d failed=%d" % (
        sim.registers, sim.engine_pings, len(sim.requests), len(sim.reports), len(sim.delivered),
        len(sim.failed)))
    for r in sim.requests:
        print("request %s target=%d modifiers=%#x trace=%08x payload=%r" % (
            r["method"], r["target"], r["modifiers"], r["trace"], r["payload"]))
    print("table requests=%d tables=%d chunk requests=%d closes=%d" % (
        len(sim.table_requests), sim.tables_sent, len(sim.chunk_requests), len(sim.closes)))
    for unique, o in sim.offers.items():
        asked = sim.requests_of(unique)
        print("stream %d type=%d version=%08x length=%d requests=%d highest offset=%d" % (
            unique, o.type, o.version, len(o.data), len(asked), max((r.offset for r in asked), default=0)))
    sim.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
