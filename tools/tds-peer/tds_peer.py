#!/usr/bin/env python3
"""A scripted SQL Server peer for tests (Python 3 standard library only).

It speaks the server side of TDS 7.4 from byte layouts of its own, sharing no code with the client
under test, and records what each client sent so that tests assert on what went over the wire.

Command line (the C++ launcher `TdsPeer` in testing/ passes these):
  --conversation FILE  the conversation (JSON, below); required
  --log FILE           the JSON log, one object per line (below); required
  --port N             port on 127.0.0.1 (default 0: a free one)
  --cert FILE --key FILE  TLS certificate and key (PEM); without them a self-signed pair for
                       "localhost" is made with the `openssl` command in a temporary folder
  --client-ca FILE     require a client certificate that the CA certificates in FILE (PEM) vouch
                       for; a client without one fails the handshake
  --keylog FILE        TLS key log (NSS format) of every session, for tshark or wireshark
  --encryption MODE    the PRELOGIN ENCRYPTION answer, instead of the conversation's
  --delivery JSON      the delivery (below) of every answer after PRELOGIN that has none of its own;
                       a list of deliveries is taken in turn, one a session (session n the n-th)
  --raw JSON           raw mode with this answer (a token list) instead of the conversation's "raw"
  --prelogin-delivery JSON  the delivery (below) of the PRELOGIN answer, whose "cut" offsets count
                       its payload's bytes (the options, then their data)
  --pcap-dir DIR       one pcap per session, "session-<n>.pcap", both directions, synthesised
                       Ethernet/IPv4/TCP frames (no capture privilege needed)
On start it prints "port <n>" on standard output, then serves until killed.

Conversation file:
  {"version": 1,
   "encryption": "Off" | "On" | "NotSupported" | "Required" | "Strict" | a number,  (PRELOGIN answer)
   "prelogin": {"version": "0x0F000000", "subbuild": 0, "instance": "", "thread_id": null,
                "mars": 0, "fed_auth_required": null, "nonce": null},            (optional)
   "login": [token...],      answer to LOGIN7 (default: LOGINACK, ENVCHANGE database "master",
                             ENVCHANGE packet size echoing the request, DONE)
   "statements": [{"text": "exact statement"} or {"regex": "python regex (fullmatch)"},
                  "rpc": true (match only RPC 10 stmt) | false (only batches) | absent (both),
                  "answer": [token...], "delivery": {...}}],
   "default": [token...],    answer to an unmatched request (default: one DONE with count 0)
   "attention": [token...],  answer to an attention (default: DONE with status 0x20)
   "raw": [token...], "raw_delivery": {...}   raw mode: this answer goes out as soon as a socket
                             opens, before and without PRELOGIN or login; then every request is
                             answered from "statements" as after a login (packets logged as ever)
   "packet_size": n          size of answer packets before the login settles one (default 4096)}
  The statement of a batch is its text; of an RPC 10 (sp_executesql) the value of its first
  parameter. Statements are matched in file order.

Tokens (JSON objects; "token" names the kind):
  LOGINACK {interface=1, tds_version="0x74000004", prog_name="Microsoft SQL Server",
            version="0x10000000" (bytes major, minor, build hi, build lo)}
  ENVCHANGE {type: "database"|"language"|"charset"|"packet_size"|"collation"|"begin_tran"|
             "commit_tran"|"rollback_tran"|"enlist_tran"|"defect_tran"|"mirror"|"tran_ended"|
             "reset"|"routing"|a number, new, old}; database/language/packet_size/mirror and
             numbered kinds take texts; collation and the transaction kinds take hex texts;
             routing takes {"protocol":0,"port":n,"server":"host"} as new
  INFO / ERROR {number, state=1, class (0 or 16), message, server="tds-peer", procedure="", line=1}
  DONE / DONEPROC / DONEINPROC {status=0 (0x10 count, 0x01 more, 0x02 error, 0x20 attention),
             curcmd=0xC1, rows=0}
  COLMETADATA {columns: [{name, type, length?, precision?, scale?, collation?="0904d00034",
             flags?=1, usertype?=0, fixed?, table?=["dbo","t"] (text, ntext, image),
             chunks?=[sizes] and unknown_total? (how PLP values of the column travel)}]}
             (no "columns": the 0xFFFF "no metadata" form)
  ROW / NBCROW {values: [...], repeat?=1} values typed by the last COLMETADATA
  ALTMETADATA {id, by_columns?=[], columns: [column as in COLMETADATA with op?=9, operand?=1]}
  ALTROW {id, values: [...]} values typed by the ALTMETADATA of that id
  RETURNSTATUS {value}
  RETURNVALUE {ordinal, name, status=1 (2: a function's), column: {column as in COLMETADATA}, value}
  SSPI {hex}
  ORDER {columns: [n...]}
  COLINFO {columns: [{column, table=1, status (default 0x20 with a name, else 0), name?}]}
  TABNAME {tables: [["dbo", "t"], ...]}
  FEATUREEXTACK {features: [{id=2, nonce?: hex}]}
  SESSIONSTATE {seq_no=0, status=0, states: [{id, hex}]}
  FEDAUTHINFO {sts_url?, spn?}
  {"hex": "..."} raw bytes, anything at all
  Column types: tinyint smallint int bigint bit real float money smallmoney datetime
  smalldatetime (fixed=true: the fixed codes, else the nullable ones), date,
  time/datetime2/datetimeoffset (scale=7), numeric/decimal (precision, scale), uniqueidentifier,
  nvarchar/nchar/varchar/char (length in characters or "max"), varbinary/binary (length or
  "max"), text/ntext/image, xml, or {"type_hex": "..."} (the type info's bytes; sql_variant is
  "62" and a length) with values given as {"hex": "..."} (the value's bytes with their length).
  Values: numbers, true/false, texts ("1234.5678", "2024-01-02 03:04:05.1234567",
  "2024-01-02 03:04:05 +01:00", GUID text, binary as hex), null.

What a client reads ("tokens" of the answer event), one object per token with its fields in this
order and the defaults above filled in:
  LOGINACK {interface, tds_version (number), prog_name, version (the 4 bytes as hex)}
  ENVCHANGE {kind: "database"|"packet_size" {new, old texts} | "collation" {new, old: the 5 bytes
             as hex, null unless 5} | "begin_tran" (also enlist) {descriptor: hex} |
             "commit_tran"|"rollback_tran"|"defect_tran" | "mirror" {new} | "routing" {host, port}
             | "ignored" {type}}
  INFO / ERROR {number, state, class, message, server, procedure, line}
  DONE / DONEPROC / DONEINPROC {status, curcmd, rows}
  COLMETADATA {columns: [{name, flags, code, length, precision, scale, collation}]}
             (length null for fixed types, date and xml, and the time types' scale as scale)
  ROW {values} (NBCROW too; {bytes: hex} when the peer cannot read its values back); ALTMETADATA {id, by_columns, columns: [{op, operand, name, ...}]};
  ALTROW {id, values}; RETURNSTATUS {value}; RETURNVALUE {ordinal, name, udf, column (without
  name), value}; SSPI {hex}; ORDER {columns}; COLINFO {columns: [{column, table, status, name}]};
  TABNAME {tables}; FEATUREEXTACK {features: [{id, nonce}]}; SESSIONSTATE {seq_no, status,
  states: [{id, hex}]}; FEDAUTHINFO {sts_url, spn}; {"hex"} as written.
  Values as the peer reads its own bytes back: integers, booleans, floats (money too: its count of
  ten-thousandths divided by 10000), decimal texts with the scale's digits, date "2024-01-02",
  time and datetime2 texts with the scale's digits, datetimeoffset at its own offset
  ("2024-01-02 03:04:05.1234567 +01:00"), datetime "2024-01-02 123/300" (its 1/300 s count since
  midnight), smalldatetime "2024-01-02 03:04", GUIDs in upper case, texts, binary and sql_variant
  as hex, NULL as null.

Delivery (of one answer; all offsets count bytes):
  packet_size   packets of this size instead of the session's
  cut           offsets into the token bytes where a packet ends early (cuts an answer at any byte)
  cut_every     a packet ends after every this many token bytes
  writes        offsets into the bytes on the wire where one TCP write ends (after TLS)
  byte_per_write  true: one byte per TCP write
  write_size    at most this many bytes per TCP write
  stall_after   stop sending after this many wire bytes and keep the socket open until the client
                closes it (0: before the first byte)
  close_after   close the socket after this many wire bytes (mid-token when it falls inside one)

Log (one JSON object per line, "event" first, then "session" = 1, 2, … in accept order):
  {"event":"listening","port":n}
  {"event":"connect","session":s,"client_port":n}
  {"event":"packet","session":s,"direction":"in"|"out","tls":bool,"type":n,"status":n,
   "length":n,"spid":n,"id":n,"window":n}         every TDS packet (PRELOGIN-wrapped TLS too)
  {"event":"prelogin","session":s,"options":[{"token":n,"name":"VERSION",
   "offset":n,"length":n,"data":"hex"}...],"version":n,"subbuild":n,"encryption":n,
   "instance":text|null,"thread_id":n|null,"mars":n|null,"trace_id":"hex"|null,
   "fed_auth_required":n|null,"nonce":"hex"|null,"answer":{"encryption":n,"options":[...]}}
  {"event":"tls","session":s,"version":"TLSv1.3","cipher":"...","scope":"login"|"all"|"strict"}
   scope "all" when the answer was On, Required or Strict or the client asked On or Required,
   else "login" (TLS dropped after LOGIN7, as FreeTDS does); "strict" when a session opens with a
   TLS record instead of PRELOGIN
   (TDS 8.0): TLS straight on the socket, then PRELOGIN and the rest inside it, and the event
   has "alpn" (the agreed protocol, "tds/8.0" when the client offered it, else null)
  {"event":"tls_error","session":s,"message":"..."}
  {"event":"login7","session":s,"length":n,"tds_version":n,"packet_size":n,"client_prog_ver":n,
   "client_pid":n,"connection_id":n,"option_flags_1":n,"option_flags_2":n,"type_flags":n,
   "option_flags_3":n,"client_timezone":n,"client_lcid":n,"flags":{"byte_order":n,"char":n,
   "float":n,"dump_load":n,"use_db":n,"database":n,"set_lang":n,"language":n,"odbc":n,
   "tran_boundary":n,"cache_connect":n,"user_type":n,"int_security":n,"sql_type":n,"ole_db":n,
   "read_only_intent":n,"change_password":n,"user_instance":n,"send_yukon_binary_xml":n,
   "unknown_collation_handling":n,"extension":n},
   "entries":{"hostname":[offset,length],...} (the offset/length table as sent),
   "hostname","user_name","password" (unscrambled),"app_name","server_name","library_name",
   "language","database","client_id":"hex","sspi":"hex","attach_db_file","change_password",
   "sspi_long":n,"features":[{"id":n,"data":"hex", for id 2 also "options":n,"token":text,
   "nonce":"hex"|null}]}
  {"event":"sql_batch","session":s,"headers":[{"type":n,"data":"hex"}],
   "transaction_descriptor":n|null,"text":"..."}
  {"event":"rpc","session":s,"headers":[...],"transaction_descriptor":n|null,
   "proc_id":n|null,"proc_name":text|null,"option_flags":n,
   "params":[{"name":"@P1","status":n,"type":{"code":n,"name":"INTN","length":n,
   "precision":n,"scale":n,"collation":"hex"},"value":json,"hex":"value bytes"}]}
   (values: integers, booleans, floats, texts for decimals "-12.3400", dates
    "2024-01-02 03:04:05.1234567", GUIDs "6F9619FF-8B86-D011-B42D-00C04FC964FF", wide and narrow
    text, xml text; binary as hex; NULL as null; a table-valued parameter's type is
    {"code":243,"name":"TVP","db","schema","type_name","columns":[{"usertype","flags","type",
    "name"}] or null} and its value the list of rows, each a list of values as above)
  {"event":"attention","session":s}
  {"event":"message","session":s,"type":n,"hex":"..."}  any other request
  {"event":"answer","session":s,"to":"login"|"statement"|"default"|"attention"|"raw",
   "index":n|null,"bytes":n,"tokens":[...]}         after an answer went out whole; "tokens"
   describes what a client reads from it (below), the first 10000 tokens
  {"event":"stalled","session":s,"sent":n,"tokens":[...]|null} / {"event":"cut_off",...}: the
   answer's "tokens" as above (null outside an answer)
  {"event":"error","session":s,"message":"..."}     a request the peer could not decode
  {"event":"close","session":s}
"""

import os

# The peer's TLS policy is its own (openssl.cnf beside this script), not the machine's system-wide
# OpenSSL settings: a server picks the key exchange under TLS 1.2, and a machine that put P-384
# first would make every client pay for it. OpenSSL reads the variable when it first loads, which
# `import asyncio` already does.
os.environ["OPENSSL_CONF"] = os.path.join(os.path.dirname(os.path.abspath(__file__)), "openssl.cnf")

import argparse
import asyncio
import datetime
import decimal
import json
import re
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time
import uuid

PACKET_SQL_BATCH = 0x01
PACKET_RPC = 0x03
PACKET_REPLY = 0x04
PACKET_ATTENTION = 0x06
PACKET_LOGIN7 = 0x10
PACKET_SSPI = 0x11
PACKET_PRELOGIN = 0x12
TLS_HANDSHAKE_RECORD = 0x16

# Decimals of 38 digits, and their scaled forms, are exact.
decimal.getcontext().prec = 80

ENCRYPTION = {"Off": 0, "On": 1, "NotSupported": 2, "Required": 3, "Strict": 4}
PRELOGIN_NAMES = {0: "VERSION", 1: "ENCRYPTION", 2: "INSTOPT", 3: "THREADID", 4: "MARS",
                  5: "TRACEID", 6: "FEDAUTHREQUIRED", 7: "NONCEOPT"}


class PeerError(Exception):
    pass


# ----------------------------------------------------------------------------- logging

class Log:
    def __init__(self, path):
        self.file = open(path, "a", encoding="utf-8")

    def write(self, event, **fields):
        record = {"event": event}
        record.update(fields)
        self.file.write(json.dumps(record, ensure_ascii=False) + "\n")
        self.file.flush()


# ----------------------------------------------------------------------------- pcap

class Pcap:
    """A capture of one session, frames made up from the bytes each side wrote."""

    def __init__(self, path, client_port, server_port):
        self.file = open(path, "wb")
        self.file.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        self.client = (bytes([127, 0, 0, 1]), client_port, 1000)
        self.server = (bytes([127, 0, 0, 1]), server_port, 5000)
        self.seq = {"in": 1000, "out": 5000}
        self.ip_id = 1
        self._segment("in", b"", 0x02)        # SYN
        self.seq["in"] += 1
        self._segment("out", b"", 0x12)       # SYN, ACK
        self.seq["out"] += 1
        self._segment("in", b"", 0x10)        # ACK

    @staticmethod
    def _checksum(data):
        if len(data) % 2:
            data += b"\0"
        total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
        while total >> 16:
            total = (total & 0xFFFF) + (total >> 16)
        return ~total & 0xFFFF

    def _segment(self, direction, payload, flags):
        src, dst = (self.client, self.server) if direction == "in" else (self.server, self.client)
        other = "out" if direction == "in" else "in"
        ack = self.seq[other] if flags != 0x02 else 0
        tcp = struct.pack("!HHIIBBHHH", src[1], dst[1], self.seq[direction], ack, 5 << 4, flags,
                          65535, 0, 0)
        pseudo = src[0] + dst[0] + struct.pack("!BBH", 0, 6, len(tcp) + len(payload))
        tcp = tcp[:16] + struct.pack("!H", self._checksum(pseudo + tcp + payload)) + tcp[18:]
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(payload), self.ip_id, 0x4000,
                         64, 6, 0, src[0], dst[0])
        ip = ip[:10] + struct.pack("!H", self._checksum(ip)) + ip[12:]
        self.ip_id = (self.ip_id + 1) & 0xFFFF
        macs = (b"\x02\0\0\0\0\x02" + b"\x02\0\0\0\0\x01") if direction == "in" else (
            b"\x02\0\0\0\0\x01" + b"\x02\0\0\0\0\x02")
        frame = macs + b"\x08\x00" + ip + tcp + payload
        now = time.time()
        self.file.write(struct.pack("<IIII", int(now), int((now % 1) * 1e6), len(frame), len(frame)))
        self.file.write(frame)
        self.seq[direction] = (self.seq[direction] + len(payload)) & 0xFFFFFFFF

    def data(self, direction, payload):
        for at in range(0, len(payload), 16384):
            self._segment(direction, payload[at:at + 16384], 0x18)
        self.file.flush()

    def close(self):
        self._segment("in", b"", 0x11)        # FIN, ACK
        self.seq["in"] += 1
        self._segment("out", b"", 0x11)
        self.seq["out"] += 1
        self._segment("in", b"", 0x10)
        self.file.close()


# ----------------------------------------------------------------------------- byte helpers

class Reader:
    def __init__(self, data, at=0):
        self.data = data
        self.at = at

    def take(self, n):
        if n < 0 or self.at + n > len(self.data):
            raise PeerError("message ends at byte %d, %d more wanted" % (len(self.data), n))
        out = self.data[self.at:self.at + n]
        self.at += n
        return bytes(out)

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def u64(self):
        return struct.unpack("<Q", self.take(8))[0]

    def b_varchar(self):
        return self.take(self.u8() * 2).decode("utf-16-le")

    def us_varchar(self):
        return self.take(self.u16() * 2).decode("utf-16-le")

    def left(self):
        return len(self.data) - self.at

    def plp(self):
        """A PLP value's bytes, None for its NULL."""
        if self.u64() == 0xFFFFFFFFFFFFFFFF:
            return None
        data = b""
        while True:
            chunk = self.u32()
            if chunk == 0:
                return data
            data += self.take(chunk)


def b_varchar(text):
    data = text.encode("utf-16-le")
    return bytes([len(data) // 2]) + data


def us_varchar(text):
    data = text.encode("utf-16-le")
    return struct.pack("<H", len(data) // 2) + data


def number(value):
    if isinstance(value, str):
        return int(value, 0)
    return int(value)


# ----------------------------------------------------------------------------- types and values

FIXED = {0x1F: ("NULLTYPE", 0), 0x30: ("INT1", 1), 0x32: ("BIT", 1), 0x34: ("INT2", 2),
         0x38: ("INT4", 4), 0x3A: ("DATETIM4", 4), 0x3B: ("FLT4", 4), 0x3C: ("MONEY", 8),
         0x3D: ("DATETIME", 8), 0x3E: ("FLT8", 8), 0x7A: ("MONEY4", 4), 0x7F: ("INT8", 8)}
BYTELEN = {0x24: "GUID", 0x26: "INTN", 0x68: "BITN", 0x6D: "FLTN", 0x6E: "MONEYN", 0x6F: "DATETIMN"}
DECIMALS = {0x37: "DECIMAL", 0x3F: "NUMERIC", 0x6A: "DECIMALN", 0x6C: "NUMERICN"}
SCALED = {0x29: "TIMEN", 0x2A: "DATETIME2N", 0x2B: "DATETIMEOFFSETN"}
USHORT = {0xA5: "BIGVARBIN", 0xA7: "BIGVARCHR", 0xAD: "BIGBINARY", 0xAF: "BIGCHAR",
          0xE7: "NVARCHAR", 0xEF: "NCHAR"}
LONGLEN = {0x22: "IMAGE", 0x23: "TEXT", 0x63: "NTEXT"}
COLLATED = {0xA7, 0xAF, 0xE7, 0xEF, 0x23, 0x63}
WIDE = {0xE7, 0xEF, 0x63}
WIDE_DECIMALS = decimal.Context(prec=80)
DAY_ZERO = datetime.date(1, 1, 1)
DAY_1900 = datetime.date(1900, 1, 1)


def read_type_info(r):
    code = r.u8()
    info = {"code": code}
    if code in FIXED:
        info["name"], info["length"] = FIXED[code]
    elif code in BYTELEN:
        info["name"], info["length"] = BYTELEN[code], r.u8()
    elif code in DECIMALS:
        info["name"], info["length"] = DECIMALS[code], r.u8()
        info["precision"], info["scale"] = r.u8(), r.u8()
    elif code == 0x28:
        info["name"] = "DATEN"
    elif code in SCALED:
        info["name"], info["scale"] = SCALED[code], r.u8()
    elif code in USHORT:
        info["name"], info["length"] = USHORT[code], r.u16()
        if code in COLLATED:
            info["collation"] = r.take(5).hex()
    elif code == 0x62:
        info["name"], info["length"] = "SSVARIANT", r.u32()
    elif code in LONGLEN:
        info["name"], info["length"] = LONGLEN[code], r.u32()
        if code in COLLATED:
            info["collation"] = r.take(5).hex()
    elif code == 0xF1:
        info["name"] = "XML"
        if r.u8() == 1:
            info["schema"] = [r.b_varchar(), r.b_varchar(), r.us_varchar()]
    elif code == 0xF3:
        read_tvp_type(r, info)
    else:
        raise PeerError("type info 0x%02X is not decoded by the peer" % code)
    return info


def read_tvp_type(r, info):
    """A table-valued parameter's type: names, then its columns (MS-TDS TVP_TYPE_INFO)."""
    info["name"] = "TVP"
    info["db"], info["schema"], info["type_name"] = r.b_varchar(), r.b_varchar(), r.b_varchar()
    count = r.u16()
    columns = None
    if count != 0xFFFF:
        columns = []
        for _ in range(count):
            usertype, flags = r.u32(), r.u16()
            column = {"usertype": usertype, "flags": flags, "type": read_type_info(r)}
            if column["type"]["code"] in LONGLEN:
                column["table"] = r.us_varchar()
            column["name"] = r.b_varchar()
            columns.append(column)
    info["columns"] = columns
    while True:                          # optional ORDER (0x10) and COLUMN_ORDERING (0x11) tokens
        token = r.u8()
        if token == 0:
            break
        if token == 0x10:
            r.take(r.u16() * 3)
        elif token == 0x11:
            r.take(r.u16() * 2)
        else:
            raise PeerError("TVP metadata token 0x%02X is not decoded by the peer" % token)


def read_tvp_rows(r, info):
    """The rows of a table-valued parameter: each value in its column's form."""
    rows = []
    while True:
        token = r.u8()
        if token == 0:
            return rows
        if token != 1:
            raise PeerError("TVP row token 0x%02X is not decoded by the peer" % token)
        if info["columns"] is None:
            raise PeerError("a TVP row without column metadata")
        rows.append([read_value(r, column["type"])[0] for column in info["columns"]])


def time_text(ticks, scale):
    seconds, fraction = divmod(ticks, 10 ** scale)
    hours, rest = divmod(seconds, 3600)
    text = "%02d:%02d:%02d" % (hours, rest // 60, rest % 60)
    return text + ("." + str(fraction).rjust(scale, "0") if scale else "")


def time_width(scale):
    return 3 if scale <= 2 else 4 if scale <= 4 else 5


def narrow_codec(collation_hex):
    sort_id = bytes.fromhex(collation_hex)[4] if collation_hex else 0
    lcid = int.from_bytes(bytes.fromhex(collation_hex)[:2], "little") if collation_hex else 0x409
    by_sort = {range(80, 99): "cp1250", range(104, 109): "cp1251", range(112, 125): "cp1253",
               range(128, 131): "cp1254", range(136, 139): "cp1255", range(144, 147): "cp1256",
               range(152, 161): "cp1257", range(204, 207): "cp874"}
    for span, codec in by_sort.items():
        if sort_id in span:
            return codec
    by_lcid = {0x0419: "cp1251", 0x0411: "shift_jis", 0x0804: "gb18030", 0x0412: "euc_kr",
               0x0404: "big5", 0x0408: "cp1253", 0x041F: "cp1254", 0x040D: "cp1255",
               0x0401: "cp1256", 0x042A: "cp1258", 0x041E: "cp874", 0x0405: "cp1250"}
    return by_lcid.get(lcid, "cp1252") if sort_id == 0 else "cp1252"


def value_from_bytes(info, data):
    """The JSON form of a value's bytes (after its length prefix)."""
    code = info["code"]
    name = info["name"]
    if name in ("INT1", "BITN", "INTN", "INT2", "INT4", "INT8", "BIT"):
        if code in (0x32, 0x68):
            return data[0] != 0
        return int.from_bytes(data, "little", signed=len(data) > 1)
    if name in ("FLT4", "FLT8", "FLTN"):
        return struct.unpack("<f" if len(data) == 4 else "<d", data)[0]
    if name in ("MONEY", "MONEY4", "MONEYN"):
        if len(data) == 8:
            raw = (struct.unpack("<i", data[:4])[0] << 32) | struct.unpack("<I", data[4:])[0]
        else:
            raw = struct.unpack("<i", data)[0]
        return str(decimal.Decimal(raw).scaleb(-4))
    if name in ("DATETIME", "DATETIM4", "DATETIMN"):
        if len(data) == 8:
            days, ticks = struct.unpack("<iI", data)
            stamp = datetime.datetime.combine(DAY_1900, datetime.time()) + datetime.timedelta(
                days=days, milliseconds=round(ticks * 10 / 3))
            return stamp.strftime("%Y-%m-%d %H:%M:%S.") + "%03d" % (stamp.microsecond // 1000)
        days, minutes = struct.unpack("<HH", data)
        stamp = datetime.datetime.combine(DAY_1900, datetime.time()) + datetime.timedelta(
            days=days, minutes=minutes)
        return stamp.strftime("%Y-%m-%d %H:%M:%S")
    if name == "DATEN":
        return (DAY_ZERO + datetime.timedelta(days=int.from_bytes(data, "little"))).isoformat()
    if name in ("TIMEN", "DATETIME2N", "DATETIMEOFFSETN"):
        scale = info["scale"]
        width = time_width(scale)
        text = time_text(int.from_bytes(data[:width], "little"), scale)
        if name == "TIMEN":
            return text
        day = DAY_ZERO + datetime.timedelta(days=int.from_bytes(data[width:width + 3], "little"))
        if name == "DATETIME2N":
            return day.isoformat() + " " + text
        offset = struct.unpack("<h", data[width + 3:width + 5])[0]
        ticks = int.from_bytes(data[:width], "little") + offset * 60 * 10 ** scale
        day_count = (day - DAY_ZERO).days + ticks // (86400 * 10 ** scale)
        local = DAY_ZERO + datetime.timedelta(days=day_count)
        sign = "+" if offset >= 0 else "-"
        return "%s %s %s%02d:%02d" % (local.isoformat(), time_text(ticks % (86400 * 10 ** scale), scale),
                                     sign, abs(offset) // 60, abs(offset) % 60)
    if name in DECIMALS.values():
        magnitude = int.from_bytes(data[1:], "little")
        # All 38 digits: the default context would round to 28.
        value = decimal.Decimal(magnitude if data[0] == 1 else -magnitude).scaleb(-info["scale"], WIDE_DECIMALS)
        return "{:f}".format(value)
    if name == "GUID":
        return str(uuid.UUID(bytes_le=bytes(data))).upper()
    if code in WIDE:
        return data.decode("utf-16-le")
    if code in COLLATED:
        return data.decode(narrow_codec(info.get("collation")), errors="replace")
    return data.hex()


def read_value(r, info):
    """(JSON value, value bytes as hex) of one self-described value."""
    code = info["code"]
    if code == 0xF3:
        start = r.at
        rows = read_tvp_rows(r, info)
        return rows, r.data[start:r.at].hex()
    if code == 0xF1:
        data = r.plp()
        return (None, "") if data is None else (data.decode("utf-16-le"), data.hex())
    if code in FIXED:
        data = r.take(info["length"])
        return (None if code == 0x1F else value_from_bytes(info, data)), data.hex()
    if code in USHORT and info["length"] == 0xFFFF:
        data = r.plp()
        return (None, "") if data is None else (value_from_bytes(info, data), data.hex())
    if code in USHORT:
        size = r.u16()
        if size == 0xFFFF:
            return None, ""
    elif code in LONGLEN:
        size = r.u32()
        if size == 0xFFFFFFFF:
            return None, ""
    else:
        size = r.u8()
        if size == 0:
            return None, ""
    data = r.take(size)
    return value_from_bytes(info, data), data.hex()


def parse_stamp(text):
    """(date, seconds since midnight as Fraction-free (int seconds, fraction digits), offset)."""
    m = re.fullmatch(r"(?:(\d{4})-(\d\d)-(\d\d))?[ T]?(?:(\d\d):(\d\d)(?::(\d\d)(?:\.(\d{1,7}))?)?)?"
                     r"\s*(?:([+-])(\d\d):(\d\d)|Z)?", text.strip())
    if not m:
        raise PeerError("not a date or time: %r" % text)
    day = datetime.date(int(m[1]), int(m[2]), int(m[3])) if m[1] else None
    seconds = int(m[4] or 0) * 3600 + int(m[5] or 0) * 60 + int(m[6] or 0)
    fraction = (m[7] or "").ljust(7, "0")
    offset = (int(m[9]) * 60 + int(m[10])) * (-1 if m[8] == "-" else 1) if m[8] else 0
    return day, seconds, int(fraction), offset


COLUMN_TYPES = {
    "tinyint": (0x26, 1, 0x30), "smallint": (0x26, 2, 0x34), "int": (0x26, 4, 0x38),
    "bigint": (0x26, 8, 0x7F), "bit": (0x68, 1, 0x32), "real": (0x6D, 4, 0x3B),
    "float": (0x6D, 8, 0x3E), "money": (0x6E, 8, 0x3C), "smallmoney": (0x6E, 4, 0x7A),
    "datetime": (0x6F, 8, 0x3D), "smalldatetime": (0x6F, 4, 0x3A),
}
TEXT_TYPES = {"nvarchar": 0xE7, "nchar": 0xEF, "varchar": 0xA7, "char": 0xAF,
              "varbinary": 0xA5, "binary": 0xAD}


def numeric_width(precision):
    return 5 if precision <= 9 else 9 if precision <= 19 else 13 if precision <= 28 else 17


LONG_TYPES = {"text": 0x23, "ntext": 0x63, "image": 0x22}
TEXT_POINTER = bytes(range(0x10, 0x20))
TEXT_STAMP = b"\x01\x02\x03\x04\x05\x06\x07\x08"


class Column:
    """A column of a scripted result: its type info bytes, its value encoder and the reader of
    its own values."""

    def __init__(self, described):
        self.described = described
        self.name = described.get("name", "")
        kind = described.get("type", "")
        self.kind = kind
        self.plp = False
        self.table = b""
        self.collation = None
        if "type_hex" in described:
            self.type_info = bytes.fromhex(described["type_hex"])
            r = Reader(self.type_info)
            parsed = read_type_info(r)
            self.code = parsed["code"]
            self.length = parsed.get("length")
            self.collation = parsed.get("collation")
            self.precision, self.scale = parsed.get("precision"), parsed.get("scale")
            self.plp = self.code in USHORT and self.length == 0xFFFF
            return
        if kind in COLUMN_TYPES:
            code, length, fixed = COLUMN_TYPES[kind]
            self.length = length
            if described.get("fixed"):
                self.code = fixed
                self.type_info = bytes([fixed])
            else:
                self.code = code
                self.type_info = bytes([code, length])
        elif kind in ("numeric", "decimal"):
            self.precision = described.get("precision", 18)
            self.scale = described.get("scale", 0)
            self.code = 0x6C if kind == "numeric" else 0x6A
            self.length = numeric_width(self.precision)
            self.type_info = bytes([self.code, self.length, self.precision, self.scale])
        elif kind == "date":
            self.code = 0x28
            self.type_info = bytes([0x28])
        elif kind in ("time", "datetime2", "datetimeoffset"):
            self.scale = described.get("scale", 7)
            self.code = {"time": 0x29, "datetime2": 0x2A, "datetimeoffset": 0x2B}[kind]
            self.type_info = bytes([self.code, self.scale])
        elif kind == "uniqueidentifier":
            self.code, self.length = 0x24, 16
            self.type_info = bytes([0x24, 16])
        elif kind in TEXT_TYPES:
            self.code = TEXT_TYPES[kind]
            length = described.get("length", 30)
            wide = self.code in WIDE
            self.plp = length == "max"
            self.length = 0xFFFF if self.plp else length * (2 if wide else 1)
            self.type_info = bytes([self.code]) + struct.pack("<H", self.length)
            if self.code in COLLATED:
                self.collation = described.get("collation", "0904d00034")
                self.type_info += bytes.fromhex(self.collation)
        elif kind in LONG_TYPES:
            self.code = LONG_TYPES[kind]
            self.length = described.get("length", 0x7FFFFFFF)
            self.type_info = bytes([self.code]) + struct.pack("<I", self.length)
            if self.code in COLLATED:
                self.collation = described.get("collation", "0904d00034")
                self.type_info += bytes.fromhex(self.collation)
            parts = described.get("table", ["dbo", "t"])
            self.table = bytes([len(parts)]) + b"".join(us_varchar(p) for p in parts)
        elif kind == "xml":
            self.code = 0xF1
            self.plp = True
            self.type_info = b"\xf1\x00"
        else:
            raise PeerError("column type %r is not known to the peer" % kind)

    def info(self):
        """The type as a client reads it: code, length, precision, scale, collation."""
        out = {"code": self.code}
        if self.code in (0x29, 0x2A, 0x2B):
            out["scale"] = self.scale
        elif self.code in (0x6A, 0x6C):
            out["length"], out["precision"], out["scale"] = self.length, self.precision, self.scale
        elif self.code not in FIXED and self.code not in (0x28, 0xF1):
            out["length"] = self.length
        if self.collation is not None:
            out["collation"] = self.collation
        return out

    def metadata(self):
        return (struct.pack("<IH", self.described.get("usertype", 0), self.described.get("flags", 1)) +
                self.type_info + self.table + b_varchar(self.name))

    def value_bytes(self, value):
        """The value without a length prefix."""
        code = self.code
        if code in (0x26, 0x30, 0x34, 0x38, 0x7F):
            return int(value).to_bytes(self.length, "little", signed=self.length > 1)
        if code in (0x68, 0x32):
            return bytes([1 if value else 0])
        if code in (0x6D, 0x3B, 0x3E):
            return struct.pack("<f" if self.length == 4 else "<d", float(value))
        if code in (0x6E, 0x3C, 0x7A):
            raw = int(decimal.Decimal(str(value)).scaleb(4).to_integral_value())
            if self.length == 4:
                return struct.pack("<i", raw)
            return struct.pack("<iI", raw >> 32, raw & 0xFFFFFFFF)
        if code in (0x6F, 0x3D, 0x3A):
            day, seconds, fraction, _ = parse_stamp(value)
            days = (day - DAY_1900).days
            if self.length == 4:
                return struct.pack("<HH", days, seconds // 60)
            return struct.pack("<iI", days, round((seconds * 10 ** 7 + fraction) * 300 / 10 ** 7))
        if code in (0x6C, 0x6A):
            number_value = decimal.Decimal(str(value)).scaleb(self.scale).to_integral_value()
            sign = 0 if number_value < 0 else 1
            return bytes([sign]) + int(abs(number_value)).to_bytes(self.length - 1, "little")
        if code in (0x28, 0x29, 0x2A, 0x2B):
            day, seconds, fraction, offset = parse_stamp(value)
            out = b""
            if code != 0x28:
                ticks = (seconds * 10 ** 7 + fraction) // 10 ** (7 - self.scale)
                if code == 0x2B:
                    ticks -= offset * 60 * 10 ** self.scale
                    days_shift, ticks = divmod(ticks, 86400 * 10 ** self.scale)
                    day = day + datetime.timedelta(days=days_shift)
                out = ticks.to_bytes(time_width(self.scale), "little")
            if code != 0x29:
                out += (day - DAY_ZERO).days.to_bytes(3, "little")
            if code == 0x2B:
                out += struct.pack("<h", offset)
            return out
        if code == 0x24:
            return uuid.UUID(value).bytes_le
        if code in (0xA5, 0xAD, 0x22):
            return bytes.fromhex(value)
        if code in WIDE or code == 0xF1:
            return value.encode("utf-16-le")
        return value.encode(narrow_codec(self.collation))

    def encode(self, value):
        if isinstance(value, dict) and "hex" in value:
            return bytes.fromhex(value["hex"])
        code = self.code
        if code in FIXED:
            if value is None:
                raise PeerError("a fixed-length column cannot hold NULL in a ROW (use NBCROW)")
            return self.value_bytes(value)
        if self.plp:
            if value is None:
                return b"\xff" * 8
            data = self.value_bytes(value)
            # Chunks as a column file says ("chunks": sizes), else one; the total as sent or unknown.
            # Chunk sizes in turn, the last one again until the value is out.
            sizes = self.described.get("chunks") or [max(len(data), 1)]
            chunks, at, turn = b"", 0, 0
            while at < len(data):
                piece = data[at:at + sizes[min(turn, len(sizes) - 1)]]
                chunks += struct.pack("<I", len(piece)) + piece
                at += len(piece)
                turn += 1
            total = b"\xfe" * 8 if self.described.get("unknown_total") else struct.pack("<Q", len(data))
            return total + chunks + b"\0\0\0\0"
        if code in LONG_TYPES.values():
            if value is None:
                return b"\0"
            data = self.value_bytes(value)
            return bytes([len(TEXT_POINTER)]) + TEXT_POINTER + TEXT_STAMP + struct.pack("<I", len(data)) + data
        if code == 0x62:
            raise PeerError("a sql_variant value is given as {\"hex\": ...}")
        if code in USHORT:
            if value is None:
                return b"\xff\xff"
            data = self.value_bytes(value)
            return struct.pack("<H", len(data)) + data
        if value is None:
            return b"\0"
        data = self.value_bytes(value)
        return bytes([len(data)]) + data

    def read(self, r):
        """One of this column's values from a row's bytes, in the logged form: integers, booleans,
        floats (money too, as a count of ten-thousandths divided out), decimal texts, dates and
        times as texts with their scale's digits (datetime as its 1/300-second count, a
        datetimeoffset at its own offset), GUIDs in upper case, texts, binary as hex, NULL as
        null."""
        code = self.code
        if code in FIXED:
            return self.decoded(r.take(FIXED[code][1]))
        if self.plp:
            data = r.plp()
            return None if data is None else self.decoded(data)
        if code in LONG_TYPES.values():
            pointer = r.u8()
            if pointer == 0:
                return None
            r.take(pointer + 8)
            return self.decoded(r.take(r.u32()))
        if code in USHORT:
            size = r.u16()
            return None if size == 0xFFFF else self.decoded(r.take(size))
        if code == 0x62:
            size = r.u32()
            return None if size == 0 else r.take(size).hex()
        size = r.u8()
        return None if size == 0 else self.decoded(r.take(size))

    def decoded(self, data):
        code = self.code
        if code in (0x32, 0x68):
            return data[0] != 0
        if code in (0x30, 0x34, 0x38, 0x7F, 0x26):
            return int.from_bytes(data, "little", signed=len(data) > 1)
        if code in (0x3B, 0x3E, 0x6D):
            return struct.unpack("<f" if len(data) == 4 else "<d", data)[0]
        if code in (0x3C, 0x7A, 0x6E):
            if len(data) == 8:
                raw = (struct.unpack("<i", data[:4])[0] << 32) | struct.unpack("<I", data[4:])[0]
            else:
                raw = struct.unpack("<i", data)[0]
            return raw / 10000
        if code in (0x3A, 0x3D, 0x6F):
            if len(data) == 4:
                days, minutes = struct.unpack("<HH", data)
                return (DAY_1900 + datetime.timedelta(days=days)).isoformat() + " %02d:%02d" % divmod(minutes, 60)
            days, ticks = struct.unpack("<iI", data)
            return (DAY_1900 + datetime.timedelta(days=days)).isoformat() + " %d/300" % ticks
        if code == 0x28:
            return (DAY_ZERO + datetime.timedelta(days=int.from_bytes(data, "little"))).isoformat()
        if code in (0x29, 0x2A, 0x2B):
            return value_from_bytes({"code": code, "name": SCALED[code], "scale": self.scale}, data)
        if code in (0x6A, 0x6C):
            return value_from_bytes({"code": code, "name": DECIMALS[code], "scale": self.scale}, data)
        if code == 0x24:
            return str(uuid.UUID(bytes_le=bytes(data))).upper()
        if code in WIDE or code == 0xF1:
            return data.decode("utf-16-le")
        if code in COLLATED:
            return data.decode(narrow_codec(self.collation))
        return data.hex()


# ----------------------------------------------------------------------------- tokens

ENVCHANGE_TYPES = {"database": 1, "language": 2, "charset": 3, "packet_size": 4, "collation": 7,
                   "begin_tran": 8, "commit_tran": 9, "rollback_tran": 10, "enlist_tran": 11,
                   "defect_tran": 12, "mirror": 13, "tran_ended": 17, "reset": 18, "routing": 20}
# What each change type means to a client, the word of the logged description.
ENVCHANGE_KINDS = {1: "database", 4: "packet_size", 7: "collation", 8: "begin_tran", 9: "commit_tran",
                   10: "rollback_tran", 11: "begin_tran", 12: "defect_tran", 13: "mirror", 20: "routing"}
DONE_CODES = {"DONE": 0xFD, "DONEPROC": 0xFE, "DONEINPROC": 0xFF}
# Tokens logged beyond this many are left out of the answer's description (replays of any size).
DESCRIBED_TOKENS = 10000


def with_length(code, body):
    return bytes([code]) + struct.pack("<H", len(body)) + body


def column_description(column):
    """The logged form of a column's description: what a client reads of it."""
    info = column.info()
    return {"name": column.name, "flags": column.described.get("flags", 1), "code": info["code"],
            "length": info.get("length"), "precision": info.get("precision"), "scale": info.get("scale"),
            "collation": info.get("collation")}


def described_values(columns, data, nulls=()):
    """The logged values of a row's bytes, read back by the peer's own row reader."""
    r = Reader(data)
    values = []
    for i, column in enumerate(columns):
        values.append(None if i in nulls else column.read(r))
    if r.left():
        raise PeerError("a row's bytes run %d past its values" % r.left())
    return values


def envchange_token(token):
    change = token.get("type", "database")
    code = ENVCHANGE_TYPES.get(change, change) if isinstance(change, str) else change
    new, old = token.get("new", ""), token.get("old", "")
    kind = ENVCHANGE_KINDS.get(code, "ignored")
    described = {"token": "ENVCHANGE", "kind": kind}
    if code in (7, 8, 9, 10, 11, 12):
        new_b, old_b = bytes.fromhex(new), bytes.fromhex(old)
        body = bytes([code, len(new_b)]) + new_b + bytes([len(old_b)]) + old_b
        if code == 7:
            described["new"] = new_b.hex() if len(new_b) == 5 else None
            described["old"] = old_b.hex() if len(old_b) == 5 else None
        elif code in (8, 11):
            described["descriptor"] = new_b.hex()
    elif code == 20:
        route = bytes([new.get("protocol", 0)]) + struct.pack("<H", new["port"]) + us_varchar(new["server"])
        body = bytes([code]) + struct.pack("<H", len(route)) + route + b"\0\0"
        described["host"], described["port"] = new["server"], new["port"]
    elif code == 13:
        body = bytes([code]) + b_varchar(str(new)) + b"\0"
        described["new"] = str(new)
    else:
        body = bytes([code]) + b_varchar(str(new)) + b_varchar(str(old))
        if kind == "ignored":
            described["type"] = code
        else:
            described["new"], described["old"] = str(new), str(old)
    return with_length(0xE3, body), described


def message_token(kind, token):
    fields = {"number": token.get("number", 0), "state": token.get("state", 1),
              "class": token.get("class", 16 if kind == "ERROR" else 0), "message": token.get("message", ""),
              "server": token.get("server", "tds-peer"), "procedure": token.get("procedure", ""),
              "line": token.get("line", 1)}
    body = (struct.pack("<IBB", fields["number"], fields["state"], fields["class"]) +
            us_varchar(fields["message"]) + b_varchar(fields["server"]) + b_varchar(fields["procedure"]) +
            struct.pack("<I", fields["line"]))
    return with_length(0xAA if kind == "ERROR" else 0xAB, body), dict({"token": kind}, **fields)


def fed_auth_info_token(token):
    options = []
    if token.get("sts_url") is not None:
        options.append((1, token["sts_url"].encode("utf-16-le")))
    if token.get("spn") is not None:
        options.append((2, token["spn"].encode("utf-16-le")))
    at = 4 + 9 * len(options)
    table, data = b"", b""
    for option, value in options:
        table += struct.pack("<BII", option, len(value), at + len(data))
        data += value
    body = struct.pack("<I", len(options)) + table + data
    return (b"\xee" + struct.pack("<I", len(body)) + body,
            {"token": "FEDAUTHINFO", "sts_url": token.get("sts_url"), "spn": token.get("spn")})


def session_state_token(token):
    states = token.get("states", [])
    body = struct.pack("<IB", token.get("seq_no", 0), token.get("status", 0))
    for state in states:
        value = bytes.fromhex(state.get("hex", ""))
        size = bytes([len(value)]) if len(value) < 0xFF else b"\xff" + struct.pack("<I", len(value))
        body += bytes([state["id"]]) + size + value
    return (b"\xe4" + struct.pack("<I", len(body)) + body,
            {"token": "SESSIONSTATE", "seq_no": token.get("seq_no", 0), "status": token.get("status", 0),
             "states": [{"id": s["id"], "hex": s.get("hex", "")} for s in states]})


def encode_tokens(tokens, state):
    """The bytes of a token script and the list of what a client should read from them (a
    token's fields with the peer's defaults filled in, rows as the peer reads its own bytes back;
    a "hex" token is described by its bytes). `state` keeps the columns of the last COLMETADATA and
    of each ALTMETADATA id."""
    out = bytearray()
    described = []
    for token in tokens:
        kind = token.get("token")
        about = None
        if kind is None and "hex" in token:
            data = bytes.fromhex(token["hex"])
            about = {"hex": token["hex"]}
        elif kind == "LOGINACK":
            version = number(token.get("version", "0x10000000"))
            tds_version = number(token.get("tds_version", "0x74000004"))
            body = (bytes([token.get("interface", 1)]) + struct.pack(">I", tds_version) +
                    b_varchar(token.get("prog_name", "Microsoft SQL Server")) + struct.pack(">I", version))
            data = with_length(0xAD, body)
            about = {"token": kind, "interface": token.get("interface", 1), "tds_version": tds_version,
                     "prog_name": token.get("prog_name", "Microsoft SQL Server"),
                     "version": struct.pack(">I", version).hex()}
        elif kind == "ENVCHANGE":
            data, about = envchange_token(token)
        elif kind in ("INFO", "ERROR"):
            data, about = message_token(kind, token)
        elif kind in DONE_CODES:
            fields = {"status": number(token.get("status", 0)), "curcmd": number(token.get("curcmd", 0xC1)),
                      "rows": token.get("rows", 0)}
            data = bytes([DONE_CODES[kind]]) + struct.pack("<HHQ", fields["status"], fields["curcmd"],
                                                           fields["rows"])
            about = dict({"token": kind}, **fields)
        elif kind == "COLMETADATA":
            if "columns" not in token:
                state["columns"] = []
                data = b"\x81\xff\xff"
                about = {"token": kind, "columns": []}
            else:
                columns = [Column(c) for c in token["columns"]]
                state["columns"] = columns
                data = b"\x81" + struct.pack("<H", len(columns)) + b"".join(c.metadata() for c in columns)
                about = {"token": kind, "columns": [column_description(c) for c in columns]}
        elif kind == "ALTMETADATA":
            columns = [Column(c) for c in token.get("columns", [])]
            by = token.get("by_columns", [])
            state.setdefault("alt", {})[token["id"]] = columns
            data = (b"\x88" + struct.pack("<HHB", len(columns), token["id"], len(by)) +
                    b"".join(struct.pack("<H", b) for b in by) +
                    b"".join(bytes([c.described.get("op", 0x09)]) + struct.pack("<H", c.described.get("operand", 1)) +
                             c.metadata() for c in columns))
            about = {"token": kind, "id": token["id"], "by_columns": by,
                     "columns": [dict({"op": c.described.get("op", 0x09), "operand": c.described.get("operand", 1)},
                                      **column_description(c)) for c in columns]}
        elif kind in ("ROW", "NBCROW", "ALTROW"):
            if kind == "ALTROW":
                columns = state.get("alt", {}).get(token["id"], [])
            else:
                columns = state.get("columns") or []
            values = token.get("values", [])
            if len(values) != len(columns):
                raise PeerError("a row of %d values for %d columns" % (len(values), len(columns)))
            if kind == "NBCROW":
                nulls = {i for i, v in enumerate(values) if v is None}
                bitmap = bytearray((len(columns) + 7) // 8)
                for i in nulls:
                    bitmap[i // 8] |= 1 << (i % 8)
                body = b"".join(c.encode(v) for i, (c, v) in enumerate(zip(columns, values)) if i not in nulls)
                row = b"\xd2" + bytes(bitmap) + body
            else:
                nulls = ()
                body = b"".join(c.encode(v) for c, v in zip(columns, values))
                row = (b"\xd3" + struct.pack("<H", token["id"]) if kind == "ALTROW" else b"\xd1") + body
            repeat = token.get("repeat", 1)
            data = row * repeat
            if len(described) + repeat <= DESCRIBED_TOKENS:
                # NBCROW is a ROW to its reader: only the way NULLs travel differs.
                one = {"token": "ALTROW", "id": token["id"]} if kind == "ALTROW" else {"token": "ROW"}
                try:
                    one["values"] = described_values(columns, body, nulls)
                except PeerError:
                    one["bytes"] = body.hex()       # values given as hex that no reader could take
                described.extend([one] * (repeat - 1))
                about = one
        elif kind == "RETURNSTATUS":
            data = b"\x79" + struct.pack("<i", token.get("value", 0))
            about = {"token": kind, "value": token.get("value", 0)}
        elif kind == "RETURNVALUE":
            column = Column(dict(token.get("column", {}), name=""))
            value = column.encode(token.get("value"))
            status = token.get("status", 1)
            data = (b"\xac" + struct.pack("<H", token.get("ordinal", 1)) + b_varchar(token.get("name", "")) +
                    bytes([status]) + column.metadata()[:-1] + value)
            about = {"token": kind, "ordinal": token.get("ordinal", 1), "name": token.get("name", ""),
                     "udf": status == 2, "column": column_description(column),
                     "value": described_values([column], value)[0]}
            del about["column"]["name"]
        elif kind == "SSPI":
            data = with_length(0xED, bytes.fromhex(token.get("hex", "")))
            about = {"token": kind, "hex": token.get("hex", "")}
        elif kind == "ORDER":
            columns = token.get("columns", [])
            data = with_length(0xA9, b"".join(struct.pack("<H", c) for c in columns))
            about = {"token": kind, "columns": columns}
        elif kind == "COLINFO":
            body = b""
            entries = []
            for entry in token.get("columns", []):
                status = entry.get("status", 0x20 if "name" in entry else 0)
                body += bytes([entry["column"], entry.get("table", 1), status])
                if status & 0x20:
                    body += b_varchar(entry.get("name", ""))
                entries.append({"column": entry["column"], "table": entry.get("table", 1), "status": status,
                                "name": entry.get("name", "") if status & 0x20 else None})
            data = with_length(0xA5, body)
            about = {"token": kind, "columns": entries}
        elif kind == "TABNAME":
            tables = token.get("tables", [])
            data = with_length(0xA4, b"".join(bytes([len(t)]) + b"".join(us_varchar(p) for p in t) for t in tables))
            about = {"token": kind, "tables": tables}
        elif kind == "FEATUREEXTACK":
            features = token.get("features", [])
            data = b"\xae"
            for feature in features:
                nonce = bytes.fromhex(feature.get("nonce") or "")
                data += bytes([feature.get("id", 2)]) + struct.pack("<I", len(nonce)) + nonce
            data += b"\xff"
            about = {"token": kind, "features": [{"id": f.get("id", 2), "nonce": f.get("nonce")} for f in features]}
        elif kind == "SESSIONSTATE":
            data, about = session_state_token(token)
        elif kind == "FEDAUTHINFO":
            data, about = fed_auth_info_token(token)
        else:
            raise PeerError("token %r is not known to the peer" % kind)
        out += data
        if about is not None and len(described) < DESCRIBED_TOKENS:
            described.append(about)
    return bytes(out), described


# ----------------------------------------------------------------------------- requests

def decode_prelogin(payload):
    r = Reader(payload)
    options = []
    found = {}
    while True:
        token = r.u8()
        if token == 0xFF:
            break
        offset, length = struct.unpack(">HH", r.take(4))
        data = payload[offset:offset + length]
        options.append({"token": token, "name": PRELOGIN_NAMES.get(token, "UNKNOWN"), "offset": offset,
                        "length": length, "data": bytes(data).hex()})
        found[token] = bytes(data)
    record = {"options": options, "version": None, "subbuild": None, "encryption": None,
              "instance": None, "thread_id": None, "mars": None, "trace_id": None,
              "fed_auth_required": None, "nonce": None}
    if 0 in found and len(found[0]) >= 6:
        record["version"], record["subbuild"] = struct.unpack(">IH", found[0][:6])
    if 1 in found and found[1]:
        record["encryption"] = found[1][0]
    if 2 in found:
        record["instance"] = found[2].split(b"\0")[0].decode("utf-8", errors="replace")
    if 3 in found and len(found[3]) == 4:
        record["thread_id"] = struct.unpack(">I", found[3])[0]
    if 4 in found and found[4]:
        record["mars"] = found[4][0]
    if 5 in found:
        record["trace_id"] = found[5].hex()
    if 6 in found and found[6]:
        record["fed_auth_required"] = found[6][0]
    if 7 in found:
        record["nonce"] = found[7].hex()
    return record


def encode_prelogin(options):
    """PRELOGIN payload from (token, data) pairs."""
    table = bytearray()
    data = bytearray()
    offset = 5 * len(options) + 1
    for token, value in options:
        table += struct.pack(">BHH", token, offset + len(data), len(value))
        data += value
    return bytes(table) + b"\xff" + bytes(data)


def unscramble(data):
    return bytes((((b ^ 0xA5) << 4) & 0xF0) | (((b ^ 0xA5) >> 4) & 0x0F) for b in data)


LOGIN_ENTRIES = ["hostname", "user_name", "password", "app_name", "server_name", "extension",
                 "library_name", "language", "database"]
LOGIN_FLAGS = [("option_flags_1", [("byte_order", 0x01), ("char", 0x02), ("float", 0x0C), ("dump_load", 0x10),
                                   ("use_db", 0x20), ("database", 0x40), ("set_lang", 0x80)]),
               ("option_flags_2", [("language", 0x01), ("odbc", 0x02), ("tran_boundary", 0x04),
                                   ("cache_connect", 0x08), ("user_type", 0x70), ("int_security", 0x80)]),
               ("type_flags", [("sql_type", 0x0F), ("ole_db", 0x10), ("read_only_intent", 0x20)]),
               ("option_flags_3", [("change_password", 0x01), ("user_instance", 0x02),
                                   ("send_yukon_binary_xml", 0x04), ("unknown_collation_handling", 0x08),
                                   ("extension", 0x10)])]


def decode_login7(payload):
    r = Reader(payload)
    record = {}
    (record["length"], record["tds_version"], record["packet_size"], record["client_prog_ver"],
     record["client_pid"], record["connection_id"]) = struct.unpack("<IIIIII", r.take(24))
    (record["option_flags_1"], record["option_flags_2"], record["type_flags"],
     record["option_flags_3"]) = r.take(4)
    record["client_timezone"], record["client_lcid"] = struct.unpack("<iI", r.take(8))
    flags = {}
    for byte_name, bits in LOGIN_FLAGS:
        for name, mask in bits:
            shift = (mask & -mask).bit_length() - 1
            flags[name] = (record[byte_name] & mask) >> shift
    record["flags"] = flags
    entries = {}
    for name in LOGIN_ENTRIES:
        entries[name] = list(struct.unpack("<HH", r.take(4)))
    client_id = r.take(6)
    for name in ("sspi", "attach_db_file", "change_password"):
        entries[name] = list(struct.unpack("<HH", r.take(4)))
    sspi_long = r.u32() if r.left() >= 4 and entries["hostname"][0] >= 94 else 0
    record["entries"] = entries

    def piece(name, units=2):
        offset, length = entries[name]
        data = payload[offset:offset + length * units]
        if len(data) != length * units:
            raise PeerError("LOGIN7 %s runs past the message" % name)
        return bytes(data)

    for name in ("hostname", "user_name", "app_name", "server_name", "library_name", "language",
                 "database", "attach_db_file"):
        record[name] = piece(name).decode("utf-16-le")
    record["password"] = unscramble(piece("password")).decode("utf-16-le")
    record["change_password"] = unscramble(piece("change_password")).decode("utf-16-le")
    record["client_id"] = client_id.hex()
    record["sspi"] = piece("sspi", 1).hex()
    record["sspi_long"] = sspi_long
    features = []
    if flags["extension"] and entries["extension"][1] >= 4:
        at = struct.unpack("<I", piece("extension", 1)[:4])[0]
        fr = Reader(payload, at)
        while True:
            feature_id = fr.u8()
            if feature_id == 0xFF:
                break
            data = fr.take(fr.u32())
            feature = {"id": feature_id, "data": data.hex()}
            if feature_id == 0x02 and data:
                dr = Reader(data)
                feature["options"] = dr.u8()
                feature["token"] = None
                feature["nonce"] = None
                if feature["options"] >> 1 == 0x01:
                    feature["token"] = dr.take(dr.u32()).decode("utf-16-le")
                    if dr.left() >= 32:
                        feature["nonce"] = dr.take(32).hex()
            features.append(feature)
    record["features"] = features
    return record


def read_all_headers(r):
    headers = []
    descriptor = None
    start = r.at
    total = r.u32()
    while r.at < start + total:
        length = r.u32()
        kind = r.u16()
        data = r.take(length - 6)
        headers.append({"type": kind, "data": data.hex()})
        if kind == 2 and len(data) >= 8:
            descriptor = struct.unpack("<Q", data[:8])[0]
    return headers, descriptor


def decode_batch(payload):
    r = Reader(payload)
    headers, descriptor = read_all_headers(r)
    return {"headers": headers, "transaction_descriptor": descriptor,
            "text": r.take(r.left()).decode("utf-16-le")}


def decode_rpc(payload):
    r = Reader(payload)
    headers, descriptor = read_all_headers(r)
    record = {"headers": headers, "transaction_descriptor": descriptor, "proc_id": None,
              "proc_name": None}
    name_length = r.u16()
    if name_length == 0xFFFF:
        record["proc_id"] = r.u16()
    else:
        record["proc_name"] = r.take(name_length * 2).decode("utf-16-le")
    record["option_flags"] = r.u16()
    params = []
    while r.left() > 0:
        if r.data[r.at] in (0x80, 0xFF):
            record["more"] = r.take(r.left()).hex()   # a second request of the batch, kept raw
            break
        param = {"name": r.b_varchar(), "status": r.u8()}
        param["type"] = read_type_info(r)
        param["value"], param["hex"] = read_value(r, param["type"])
        params.append(param)
    record["params"] = params
    return record


# ----------------------------------------------------------------------------- sessions

class Closed(Exception):
    pass


class Session:
    def __init__(self, peer, number, reader, writer):
        self.peer = peer
        self.number = number
        self.reader = reader
        self.writer = writer
        self.log = peer.log
        self.conversation = peer.conversation
        self.packet_size = self.conversation.get("packet_size", 4096)
        self.plain = bytearray()      # TDS bytes received (decrypted when TLS is on)
        self.ssl = None               # SSLObject once TLS runs on the socket itself
        self.incoming = None
        self.outgoing = None
        self.tls_scope = None
        self.pcap = None
        self.token_state = {}
        self.sending = None           # what a client should read of the answer going out
        self.out_id = 1
        client_port = writer.get_extra_info("peername")[1]
        if peer.pcap_dir:
            self.pcap = Pcap(os.path.join(peer.pcap_dir, "session-%d.pcap" % number), client_port,
                             peer.port)
        self.event("connect", client_port=client_port)

    def event(self, name, **fields):
        self.log.write(name, session=self.number, **fields)

    # --- wire

    async def wire_in(self):
        data = await self.reader.read(65536)
        if not data:
            raise Closed()
        if self.pcap:
            self.pcap.data("in", data)
        return data

    async def wire_out(self, data, delivery=None, sent=0):
        """Writes `data` as `delivery` says; `sent` counts the answer's wire bytes before it."""
        delivery = delivery or {}
        stops = set()
        step = 1 if delivery.get("byte_per_write") else delivery.get("write_size", 0)
        if step > 0:
            first = sent + step - sent % step
            stops.update(range(first, sent + len(data), step))
        stops.update(o for o in delivery.get("writes", []) if sent < o < sent + len(data))
        limit = None
        for key in ("stall_after", "close_after"):
            if key in delivery and delivery[key] < sent + len(data):
                limit = (key, max(delivery[key], sent))
        end = sent + len(data) if limit is None else limit[1]
        at = sent
        for stop in sorted(stops | {end}):
            if stop > end:
                break
            piece = data[at - sent:stop - sent]
            if piece:
                self.writer.write(piece)
                if self.pcap:
                    self.pcap.data("out", piece)
                await self.writer.drain()
            at = stop
        if limit is not None:
            if limit[0] == "stall_after":
                self.event("stalled", sent=end, tokens=self.sending)
                while await self.reader.read(65536):
                    pass
            else:
                self.event("cut_off", sent=end, tokens=self.sending)
            raise Closed()
        return sent + len(data)

    def decrypt_pending(self):
        got = False
        while True:
            try:
                chunk = self.ssl.read(65536)
            except ssl.SSLWantReadError:
                return got
            except ssl.SSLZeroReturnError:
                raise Closed()
            if not chunk:
                return got
            self.plain += chunk
            got = True

    async def fill(self):
        if self.ssl is not None and self.decrypt_pending():
            return
        data = await self.wire_in()
        if self.ssl is None:
            self.plain += data
            return
        self.incoming.write(data)
        self.decrypt_pending()

    def log_packet(self, direction, header, tls):
        ty, status, length, spid, packet_id, window = struct.unpack(">BBHHBB", header[:8])
        self.event("packet", direction=direction, tls=tls, type=ty, status=status, length=length,
                   spid=spid, id=packet_id, window=window)

    async def read_packet(self):
        while len(self.plain) < 8 or len(self.plain) < struct.unpack(">H", self.plain[2:4])[0]:
            if len(self.plain) >= 8 and struct.unpack(">H", self.plain[2:4])[0] < 8:
                raise PeerError("packet length below 8")
            await self.fill()
        length = struct.unpack(">H", self.plain[2:4])[0]
        packet = bytes(self.plain[:length])
        del self.plain[:length]
        self.log_packet("in", packet, self.ssl is not None)
        return packet[0], packet[1], packet[8:]

    async def read_message(self):
        ty, status, payload = await self.read_packet()
        while not status & 0x01:
            more_ty, status, more = await self.read_packet()
            payload += more
        return ty, payload

    def packets(self, ty, payload, size, cuts=(), every=0):
        """The packets of one message; `cuts` are offsets where a packet ends early."""
        bounds = set(range(every, len(payload), every)) if every > 0 else set()
        bounds = sorted(bounds | {c for c in cuts if 0 < c < len(payload)})
        pieces = []
        at = 0
        for stop in bounds + [len(payload)]:
            while stop - at > size - 8:
                pieces.append(payload[at:at + size - 8])
                at += size - 8
            if stop > at or not pieces:
                pieces.append(payload[at:stop])
            at = stop
        out = []
        for i, piece in enumerate(pieces):
            header = struct.pack(">BBHHBB", ty, 0x01 if i == len(pieces) - 1 else 0x00, len(piece) + 8,
                                 0, self.out_id, 0)
            self.out_id = (self.out_id + 1) & 0xFF
            out.append(header + piece)
        return out

    async def send_message(self, ty, payload, delivery=None):
        delivery = delivery or {}
        size = delivery.get("packet_size", self.packet_size)
        wire = bytearray()
        for packet in self.packets(ty, payload, size, delivery.get("cut", ()), delivery.get("cut_every", 0)):
            self.log_packet("out", packet, self.ssl is not None)
            wire += self.encrypt(packet)
        return await self.wire_out(bytes(wire), delivery)

    def encrypt(self, data):
        if self.ssl is None:
            return data
        self.ssl.write(data)
        return self.outgoing.read()

    async def answer(self, to, index, tokens, delivery=None):
        payload, described = encode_tokens(tokens, self.token_state)
        if delivery is None:
            delivery = self.peer.delivery
            if isinstance(delivery, list):
                delivery = delivery[(self.number - 1) % len(delivery)]
        self.sending = described
        await self.send_message(PACKET_REPLY, payload, delivery)
        self.sending = None
        self.event("answer", to=to, index=index, bytes=len(payload), tokens=described)

    # --- TLS inside PRELOGIN packets

    async def handshake(self, scope, first):
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = self.peer.ssl_context.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self.incoming.write(first)
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                pending = self.outgoing.read()
                if pending:
                    await self.send_message(PACKET_PRELOGIN, pending)
                if not self.plain:
                    await self.fill()
                if self.plain[0] != PACKET_PRELOGIN and self.plain[0] in (0x14, 0x15, 0x16, 0x17):
                    # TLS records outside PRELOGIN packets: a client whose TLS 1.3 handshake ended
                    # with its own Finished sends that, and what follows, on the socket itself.
                    self.event("tls_unwrapped", bytes=len(self.plain))
                    self.incoming.write(bytes(self.plain))
                    self.plain.clear()
                    continue
                ty, payload = await self.read_message()
                if ty != PACKET_PRELOGIN:
                    raise PeerError("a packet of type %d during the TLS handshake" % ty)
                self.incoming.write(payload)
        pending = self.outgoing.read()
        if pending:
            await self.send_message(PACKET_PRELOGIN, pending)
        self.ssl = tls
        self.tls_scope = scope
        self.event("tls", version=tls.version(), cipher=tls.cipher()[0], scope=scope)

    async def strict_handshake(self):
        """TLS before any TDS byte (TDS 8.0): records straight on the socket, no PRELOGIN framing."""
        self.incoming, self.outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = self.peer.ssl_context.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self.incoming.write(bytes(self.plain))
        self.plain.clear()
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                pending = self.outgoing.read()
                if pending:
                    await self.wire_out(pending)
                self.incoming.write(await self.wire_in())
        pending = self.outgoing.read()
        if pending:
            await self.wire_out(pending)
        self.ssl = tls
        self.tls_scope = "strict"
        self.event("tls", version=tls.version(), cipher=tls.cipher()[0], scope="strict",
                   alpn=tls.selected_alpn_protocol())

    # --- the conversation

    def prelogin_answer(self):
        settings = self.conversation.get("prelogin", {})
        encryption = self.conversation.get("encryption", "NotSupported")
        encryption = ENCRYPTION.get(encryption, encryption) if isinstance(encryption, str) else encryption
        options = [(0, struct.pack(">IH", number(settings.get("version", "0x0F000000")),
                                   settings.get("subbuild", 0))),
                   (1, bytes([encryption])),
                   (2, settings.get("instance", "").encode() + b"\0")]
        if settings.get("thread_id") is not None:
            options.append((3, struct.pack(">I", settings["thread_id"])))
        options.append((4, bytes([settings.get("mars", 0)])))
        if settings.get("fed_auth_required") is not None:
            options.append((6, bytes([settings["fed_auth_required"]])))
        if settings.get("nonce") is not None:
            options.append((7, bytes.fromhex(settings["nonce"])))
        return encryption, options

    def default_login(self, login):
        return [{"token": "ENVCHANGE", "type": "database", "new": login.get("database") or "master",
                 "old": "master"},
                {"token": "INFO", "number": 5701, "state": 2, "class": 0,
                 "message": "Changed database context to '%s'." % (login.get("database") or "master")},
                {"token": "LOGINACK"},
                {"token": "ENVCHANGE", "type": "packet_size", "new": str(login.get("packet_size") or 4096),
                 "old": "4096"},
                {"token": "DONE", "status": 0}]

    def match(self, text, is_rpc):
        for index, statement in enumerate(self.conversation.get("statements", [])):
            if "rpc" in statement and statement["rpc"] != is_rpc:
                continue
            if "text" in statement and statement["text"] == text:
                return index, statement
            if "regex" in statement and re.fullmatch(statement["regex"], text, re.S):
                return index, statement
        return None, None

    async def run(self):
        try:
            raw = self.peer.raw if self.peer.raw is not None else self.conversation.get("raw")
            if raw is not None:
                await self.answer("raw", None, raw, self.conversation.get("raw_delivery"))
                await self.serve_requests()
                return
            if not self.plain:
                await self.fill()
            if self.plain[0] == TLS_HANDSHAKE_RECORD:
                await self.strict_handshake()
            ty, payload = await self.read_message()
            if ty != PACKET_PRELOGIN:
                raise PeerError("the first message is of type %d, not PRELOGIN" % ty)
            record = decode_prelogin(payload)
            encryption, options = self.prelogin_answer()
            record["answer"] = {"encryption": encryption,
                                "options": [{"token": t, "data": d.hex()} for t, d in options]}
            self.event("prelogin", **record)
            await self.send_message(PACKET_REPLY, encode_prelogin(options), self.peer.prelogin_delivery)
            client = record["encryption"] if record["encryption"] is not None else 2
            ty, payload = await self.read_message()
            if ty == PACKET_PRELOGIN and self.ssl is None:
                # The client opens TLS: for the login alone unless either side asked for it all.
                await self.handshake("all" if encryption in (1, 3, 4) or client in (1, 3) else "login", payload)
                ty, payload = await self.read_message()
            if ty != PACKET_LOGIN7:
                raise PeerError("a message of type %d instead of LOGIN7" % ty)
            login = decode_login7(payload)
            login["tls"] = self.ssl is not None
            self.event("login7", **login)
            if self.tls_scope == "login":
                self.ssl = None          # the rest of the session goes in plain text
            if login.get("packet_size"):
                self.packet_size = max(512, min(login["packet_size"], 32767))
            tokens = self.conversation.get("login") or self.default_login(login)
            await self.answer("login", None, tokens, self.conversation.get("login_delivery"))
            await self.serve_requests()
        except Closed:
            pass
        except (ConnectionError, ssl.SSLError, OSError) as error:
            self.event("tls_error" if isinstance(error, ssl.SSLError) else "error", message=str(error))
        except PeerError as error:
            self.event("error", message=str(error))
        finally:
            self.event("close")
            if self.pcap:
                self.pcap.close()
            try:
                self.writer.close()
            except Exception:
                pass

    async def serve_requests(self):
        while True:
            ty, payload = await self.read_message()
            if ty == PACKET_SQL_BATCH:
                record = decode_batch(payload)
                self.event("sql_batch", **record)
                await self.respond(record["text"], False)
            elif ty == PACKET_RPC:
                try:
                    record = decode_rpc(payload)
                except PeerError as error:
                    self.event("error", message=str(error), hex=payload.hex())
                    await self.answer("default", None, self.default_tokens())
                    continue
                self.event("rpc", **record)
                text = None
                if record["proc_id"] == 10 and record["params"]:
                    text = record["params"][0]["value"]
                await self.respond(text, True)
            elif ty == PACKET_ATTENTION:
                self.event("attention")
                await self.answer("attention", None,
                                  self.conversation.get("attention", [{"token": "DONE", "status": 0x20}]))
            else:
                self.event("message", type=ty, hex=payload.hex())
                await self.answer("default", None, self.default_tokens())

    def default_tokens(self):
        return self.conversation.get("default", [{"token": "DONE", "status": 0x10, "rows": 0}])

    async def respond(self, text, is_rpc):
        index, statement = self.match(text, is_rpc) if isinstance(text, str) else (None, None)
        if statement is None:
            await self.answer("default", None, self.default_tokens())
        else:
            await self.answer("statement", index, statement.get("answer", []), statement.get("delivery"))


class Peer:
    def __init__(self, options):
        with open(options.conversation, encoding="utf-8") as f:
            self.conversation = json.load(f)
        if options.encryption is not None:
            mode = options.encryption
            self.conversation["encryption"] = int(mode, 0) if mode[:1].isdigit() else mode
        self.log = Log(options.log)
        self.delivery = json.loads(options.delivery) if options.delivery else None
        self.raw = json.loads(options.raw) if options.raw else None
        self.prelogin_delivery = json.loads(options.prelogin_delivery) if options.prelogin_delivery else None
        self.pcap_dir = options.pcap_dir
        if self.pcap_dir:
            os.makedirs(self.pcap_dir, exist_ok=True)
        self.sessions = 0
        self.port = 0
        self.ssl_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        cert, key = options.cert, options.key
        if not cert:
            self.folder = tempfile.TemporaryDirectory(prefix="tds-peer-")
            cert = os.path.join(self.folder.name, "cert.pem")
            key = os.path.join(self.folder.name, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-keyout", key,
                            "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                            "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.ssl_context.load_cert_chain(cert, key)
        if options.client_ca:
            self.ssl_context.verify_mode = ssl.CERT_REQUIRED
            self.ssl_context.load_verify_locations(options.client_ca)
        # TLS inside PRELOGIN packets is TLS 1.2 at most, as servers offer it there: in TLS 1.3 the
        # client's last handshake flight and the server's session tickets cross the point where
        # the PRELOGIN wrapping ends, which clients handle each their own way.
        self.ssl_context.maximum_version = ssl.TLSVersion.TLSv1_2
        self.ssl_context.set_alpn_protocols(["tds/8.0"])
        if options.keylog:
            self.ssl_context.keylog_filename = options.keylog

    async def accept(self, reader, writer):
        self.sessions += 1
        sock = writer.get_extra_info("socket")
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        await Session(self, self.sessions, reader, writer).run()

    async def serve(self, port):
        server = await asyncio.start_server(self.accept, "127.0.0.1", port)
        self.port = server.sockets[0].getsockname()[1]
        self.log.write("listening", port=self.port)
        print("port %d" % self.port, flush=True)
        async with server:
            await server.serve_forever()


def main():
    parser = argparse.ArgumentParser(description="A scripted SQL Server peer for tests.")
    parser.add_argument("--conversation", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--client-ca")
    parser.add_argument("--keylog")
    parser.add_argument("--pcap-dir")
    parser.add_argument("--encryption")
    parser.add_argument("--delivery")
    parser.add_argument("--raw")
    parser.add_argument("--prelogin-delivery")
    options = parser.parse_args()
    peer = Peer(options)
    try:
        asyncio.run(peer.serve(options.port))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
