#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into corpus/<target>/seed-*.

Valid examples of each format plus the shapes that broke readers before
(deep nesting, WAV headers declaring gigabytes, archive paths leaving the
folder, ...). Inputs a fuzzing run found are kept beside them under other
names and are never touched here. Needs python3-cryptography (the signed
manifests) and ffmpeg (the encoded audio). Given target names, writes only
their seeds.
"""
import base64
import io
import json
import os
import struct
import subprocess
import sys
import tarfile
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    if sys.argv[1:] and target not in sys.argv[1:]:
        return
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(data)


# ---- JSON -----------------------------------------------------------------
CONFIG = """{
  "reelhall_home": "/home/user/reelhall",
  "analysis_port": 9001,
  "control_plane_port": 9002,
  "web_port": 9003,
  "analysis_host": "127.0.0.2",
  "issue_reporting_enabled": true,
  "zoom": 1.25,
  "recent": ["a", "b\\u00e9", "\\ud83c\\udfb5"],
  "nothing": null
}"""
KPIS = '{\n  "schema_version": 1,\n  "last_updated_unix_seconds": 0,\n  "startup_attempts": 3,\n  "startup_failures": 1\n}'
json_seeds = {
    "config": CONFIG,
    "kpis": KPIS,
    "scalars": '[0, -1, 18446744073709551615, 1e400, -0.0, 1.5e-7, "", true, false, null]',
    "deep-60000": "[" * 60000 + "]" * 60000,
    "deep-objects-513": '{"a":' * 513 + "1" + "}" * 513,
    "deep-512": "[" * 512 + "]" * 512,
    "duplicate-key": '{"a": 1, "a": 2}',
    "bom": "\ufeff{}",
    "trailing": "{} x",
    "lone-surrogate": '"\\ud800"',
    "invalid-utf8": b'"\xc3\x28"',
}
for name, text in json_seeds.items():
    write("json", name, text)

# ---- page calls: flags byte, secret NUL cmd NUL args ------------------------
def call(flags, cmd, args, secret="fuzz-launch-secret"):
    if isinstance(args, str):
        args = args.encode()
    return bytes([flags]) + secret.encode() + b"\0" + cmd.encode() + b"\0" + args


write("page_call", "plain", call(0, "get_status", '{"verbose": true}'))
write("page_call", "window-size", call(0, "window:set_size", '{"label": "other", "size": {"width": 1440.5, "height": 900}}'))
write("page_call", "window-size-huge", call(0, "window:set_min_size", '{"size": {"width": 1e300, "height": -1e300}}'))
write("page_call", "dialog-message", call(0, "dialog:message", '{"message": "m", "title": null, "kind": "warning", "buttons": "yes_no"}'))
write("page_call", "dialog-open", call(0, "dialog:open", '{"multiple": true, "directory": false, "defaultPath": "/tmp"}'))
write("page_call", "deep-args", call(0, "get_status", "[" * 60000 + "]" * 60000))
write("page_call", "deep-object-args", call(0, "get_status", '{"a":' * 60000 + "1" + "}" * 60000))
write("page_call", "args-not-object", call(0, "get_status", "[1, 2]"))
write("page_call", "args-not-text", call(0x10, "get_status", "{}"))
write("page_call", "wrong-secret", call(0x40, "get_status", "{}", secret="guess"))
write("page_call", "foreign-page", call(0x20, "get_status", "{}"))
write("page_call", "not-object", call(0x01, "get_status", "{}"))
write("page_call", "no-command", call(0x04, "", "{}"))

# ---- URLs and tracker addresses ---------------------------------------------
urls = {
    "dsn": "https://0123456789abcdef@o1.ingest.tracker.io/42",
    "dsn-port": "http://key:secret@127.0.0.1:9000/7/",
    "dsn-reserved": "https://k@ingest.issues-tracker.example.invalid/1",
    "ipv6": "https://[::ffff:192.168.0.1]:443/a/../b/./c",
    "ipv4-numbers": "http://0x7f.1/%2e%2E/x?q#f",
    "backslashes": "  HTTPS:\\\\User:P@ss@EXAMPLE.org:08080\\a\\b\t\n ",
    "userinfo": "https://a b:c%@d@host/",
    "idna": "https://xn--nxasmq6b.com/",
    "non-ascii": "https://b\u00fccher.de/",
    "empty-port": "http://h:/p",
}
for name, text in urls.items():
    write("url", name, text)

# ---- the support-report queue ------------------------------------------------
EVENT = {
    "t_unix_seconds": 1700000500, "severity": "error",
    "kind": {"type": "service_failure", "service": "web", "exit_code": 1, "was_busy": False},
    "message": "Service 'web' exited unexpectedly (code=1).", "detail": None,
    "tags": {"exit_code": "1", "service": "web", "was_busy": "false"},
    "runtime": {"shell_version": "0.2.9", "payload_version": None, "platform": "linux", "arch": "x86_64",
                "backend_available": {"beat_this": False}},
    "breadcrumbs": [{"t_unix_seconds": 1700000400, "message": "Info: b"}],
}


def queued(report_id, attempts=0, events=()):
    return {
        "payload": {
            "report_id": report_id, "t_unix_seconds": 1700000600,
            "diagnostics": {"app_version": "0.2.9",
                            "services": {"analysis": "Healthy", "control-plane": "Stopped", "web": "unknown"},
                            "runtime_updates_status": "idle", "mir_beat_this_status": "Missing"},
            "recent_events": list(events),
        },
        "attempts": attempts,
        "next_attempt_unix_seconds": 1700000720,
    }


GOOD = json.dumps(queued("rep_0123456789ab", 1, [EVENT]), separators=(",", ":"))
OTHER = json.dumps(queued("rep_ba9876543210", 4), separators=(",", ":"))
queue_seeds = {
    "two": json.dumps([queued("rep_0123456789ab", 1, [EVENT]), queued("rep_ba9876543210", 4)], indent=2),
    "empty": "[]",
    "repeated-key": "[" + GOOD.replace('"attempts":1', '"attempts":1,"attempts":2') + "," + OTHER + "]",
    "repeated-in-unknown": "[" + GOOD.replace('{"payload"', '{"x":{"a":1,"a":2},"payload"', 1) + "]",
    "lone-surrogate": "[" + GOOD.replace("rep_0123456789ab", "rep_\\ud800") + "," + OTHER + "]",
    "invalid-utf8": b"[" + GOOD.replace("rep_0123456789ab", "rep_\xff").encode("latin-1") + b"," + OTHER.encode() + b"]",
    "deep": "[" + GOOD + ",{\"x\":" + "[" * 60000 + "]" * 60000 + "}," + OTHER + "]",
    "cut-short": "[" + GOOD + "," + OTHER[: len(OTHER) // 2],
    "strings": "[" + GOOD.replace('"0.2.9"', '"a\\"],[{,\\\\"', 1) + ",,\"]\"," + OTHER + "] x",
}
for name, text in queue_seeds.items():
    write("support_report_queue", name, text)

# ---- redactor: limit byte, then the text --------------------------------------
texts = {
    "paths": "Failed to open /home/alice/projects/x.wav and C:\\Users\\Bob\\a.txt in /Users/carol",
    "urls": "GET https://user:pw@host/x?token=abc&sig=1#access_token=2 from http://127.0.0.1:8080/a file:///etc/passwd",
    "quoted": 'jam="secret" jam: \'x\' jam: "y"',
    "long": "\u00e9" * 3000,
    "invalid": b"\xff\xfe /home/\xc3",
}
for i, (name, text) in enumerate(texts.items()):
    write("redact", name, bytes([i]) + (text.encode() if isinstance(text, str) else text))


# ---- WAV ---------------------------------------------------------------------
def wav(frames=64, channels=2, rate=44100, bits=16, data_size=None, extra_chunks=b"", fmt_size=16, fmt_extra=b""):
    block = channels * bits // 8
    fmt = struct.pack("<HHIIHH", 1, channels, rate, rate * block, block, bits) + fmt_extra
    samples = bytes((i * 37) & 0xFF for i in range(frames * block))
    size = len(samples) if data_size is None else data_size
    body = b"WAVE" + b"fmt " + struct.pack("<I", fmt_size) + fmt + extra_chunks + b"data" + struct.pack("<I", size) + samples
    return b"RIFF" + struct.pack("<I", len(body)) + body


write("wav_header", "stereo16", wav())
write("wav_header", "mono8", wav(channels=1, bits=8, rate=8000))
write("wav_header", "huge-data-size", wav(data_size=0xFFFFFFFF))
write("wav_header", "huge-chunk", wav(extra_chunks=b"LIST" + struct.pack("<I", 0xFFFFFFF0)))
write("wav_header", "huge-format", wav(fmt_size=70000))
write("wav_header", "odd-chunk", wav(extra_chunks=b"junk" + struct.pack("<I", 3) + b"abc\0"))
write("wav_header", "half-frame", wav()[:-3])
write("wav_header", "no-data", b"RIFF\x04\0\0\0WAVE")

# ---- encoded audio: control byte, then the file --------------------------------
write("audio_decoder", "wav", b"\x05" + wav(frames=400))
write("audio_decoder", "wav-huge-data-size", b"\x01" + wav(data_size=0xFFFFFFFF))
write("audio_decoder", "wav-rate-out-of-range", b"\x01" + wav(rate=1000000))
with tempfile.TemporaryDirectory() as tmp:
    def encode(name, args, control):
        out = os.path.join(tmp, name)
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i"] + args + [out], check=True)
        with open(out, "rb") as f:
            write("audio_decoder", name, bytes([control]) + f.read())

    encode("mono.flac", ["sine=frequency=440:sample_rate=8000:duration=0.1"], 0x0D)
    encode("stereo.ogg", ["sine=frequency=440:sample_rate=22050:duration=0.1", "-ac", "2", "-c:a", "libvorbis"], 0x06)
    encode("mono.mp3", ["sine=frequency=440:sample_rate=16000:duration=0.1", "-b:a", "16k"], 0x09)
    encode("stereo.webm", ["sine=frequency=440:sample_rate=48000:duration=0.1", "-ac", "2", "-c:a", "libopus"], 0x0E)
    # Two MP3 streams joined: the channel layout and rate change part-way.
    mono = os.path.join(tmp, "a.mp3")
    stereo = os.path.join(tmp, "b.mp3")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=sample_rate=22050:duration=0.2", "-b:a", "16k", mono], check=True)
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=sample_rate=44100:duration=0.2", "-ac", "2", "-b:a", "32k", stereo], check=True)
    with open(mono, "rb") as a, open(stereo, "rb") as b:
        write("audio_decoder", "joined-layouts.mp3", b"\x05" + a.read() + b.read())


# ---- archives: tar bytes (the target compresses them) ----------------------------
def tar(members, fmt=tarfile.GNU_FORMAT):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        for info, data in members:
            t.addfile(info, io.BytesIO(data) if data is not None else None)
    return buf.getvalue()


def member(name, data=b"", kind=tarfile.REGTYPE, link="", mode=0o644):
    info = tarfile.TarInfo(name)
    info.type = kind
    info.mode = mode
    info.linkname = link
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    info.mtime = 1700000000
    return (info, data if kind == tarfile.REGTYPE else None)


write("archive", "files", tar([member("bin", kind=tarfile.DIRTYPE, mode=0o755), member("bin/run", b"#!/bin/sh\n", mode=0o4777), member("README", b"hello")]))
write("archive", "pax-long", tar([member("d/" + "x" * 200, b"long")], fmt=tarfile.PAX_FORMAT))
write("archive", "gnu-long", tar([member("e/" + "y" * 150, b"long")]))
write("archive", "dotdot", tar([member("../escaped", b"out")]))
write("archive", "absolute", tar([member("/tmp/marrowby-fuzz-absolute", b"out")]))
write("archive", "symlink-out", tar([member("link", kind=tarfile.SYMTYPE, link="../.."), member("link/escaped", b"out")]))
write("archive", "hardlink", tar([member("a", b"x"), member("b", kind=tarfile.LNKTYPE, link="a")]))
write("archive", "file-then-folder", tar([member("p", b"x"), member("p/q", b"y")]))
write("archive", "fifo", tar([member("f", kind=tarfile.FIFOTYPE)]))
gz = io.BytesIO()
with tarfile.open(fileobj=gz, mode="w:gz") as t:
    info, data = member("z", b"zipped")
    t.addfile(info, io.BytesIO(data))
write("archive", "pre-gzipped", gz.getvalue())

# ---- manifests, signed with the target's fixed key (seed bytes 1..32) ---------
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402

KEY = Ed25519PrivateKey.from_private_bytes(bytes(range(1, 33)))
DIGEST = "a" * 64


def signed(manifest):
    canonical = json.dumps(manifest, separators=(",", ":"), ensure_ascii=False)
    signature = base64.b64encode(KEY.sign(canonical.encode())).decode()
    return json.dumps(dict(manifest, signature=signature), indent=1)


small = {
    "payload_version": "1.4.0", "created_at": "2025-01-01T00:00:00Z", "min_shell_version": "0.2.0",
    "channel": "stable", "platform": None,
    "files": [{"path": "workspace/package.json", "sha256": DIGEST, "size_bytes": 12, "url": "https://p.example/f", "mode_unix": 420}],
    "packages": [],
}
packaged = dict(small, files=[dict(small["files"][0], url="")], packages=[{
    "id": "core/py", "archive_path": "core.tar.gz", "archive_sha256": DIGEST, "archive_size_bytes": 30,
    "compression": "tar.gz",
    "chunks": [
        {"path": "c/0", "sha256": DIGEST, "size_bytes": 10, "url": "https://p.example/0", "index": 0, "offset_bytes": 0},
        {"path": "c/1", "sha256": DIGEST, "size_bytes": 20, "url": "https://p.example/1", "index": 1, "offset_bytes": 10},
    ]}])
write("manifest", "signed-small", signed(small))
write("manifest", "signed-packages", signed(packaged))
write("manifest", "arrays", '{"payload_version":"1.0.0","created_at":"t","min_shell_version":"0.1.0","files":[["a","ab",12]],'
      '"packages":[["id","a.tar.gz","ab",3,"tar.gz",[["c","ab",3,"u",0,0]]]],"signature":""}')
write("manifest", "duplicate-key", '{"payload_version":"1.0.0","payload_version":"2.0.0"}')
write("manifest", "metadata", '{"payload_version": "1.2.3", "other": 1}')
write("manifest", "base64", base64.b64encode(b"\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00" + bytes(32)).decode())


# ---- the self-update: release documents, minisign files, endpoint templates ----
# Signed with the target's fixed key (seed bytes 1..32, key id A1..A8); the
# signed message is the release's archive address.
import hashlib  # noqa: E402

KEY_ID = bytes(range(0xA1, 0xA9))
PLATFORM = "linux-x86_64"
b64 = lambda b: base64.b64encode(b).decode()


def minisig(message, algorithm=b"ED", key_id=KEY_ID, comment="timestamp:1765700000\tfile:quillmark.tar.gz", eol="\n"):
    signed_bytes = hashlib.blake2b(message).digest() if algorithm == b"ED" else message
    signature = KEY.sign(signed_bytes)
    global_signature = KEY.sign(signature + comment.encode())
    lines = ["untrusted comment: signature from minisign secret key", b64(algorithm + key_id + signature),
             "trusted comment: " + comment, b64(global_signature)]
    return eol.join(lines) + eol


from cryptography.hazmat.primitives import serialization  # noqa: E402

PUBLIC = KEY.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
PUBLIC_FILE = "untrusted comment: minisign public key A8A7A6A5A4A3A2A1\n" + b64(b"Ed" + KEY_ID + PUBLIC) + "\n"
URL = "https://releases.example/quillmark-0.3.0-linux-x86_64.tar.gz"


def release(signature_file, url=URL, **extra):
    entry = {"url": url, "signature": b64(signature_file.encode())}
    doc = {"version": "0.3.0", "notes": "Fixes.\nMore fixes \u00e9", "pub_date": "2026-12-01T10:00:00Z",
           "platforms": {PLATFORM: entry, "linux-aarch64": entry}}
    doc.update(extra)
    return json.dumps(doc, indent=1)


write("release_json", "signed", release(minisig(URL.encode())))
write("release_json", "signed-legacy", release(minisig(URL.encode(), algorithm=b"Ed")))
write("release_json", "other-key-id", release(minisig(URL.encode(), key_id=bytes(8))))
write("release_json", "wrong-message", release(minisig(b"another archive")))
write("release_json", "nulls", json.dumps({"version": "1.0.0-rc.1+b.7", "notes": None, "pub_date": None,
                                            "platforms": {PLATFORM: {"url": "u", "signature": "s"}}, "x": [1]}))
write("release_json", "bad-version", '{"version": "0.3", "platforms": {}}')
write("release_json", "platforms-list", '{"version": "0.3.0", "platforms": []}')
write("release_json", "blank-url", '{"version": "0.3.0", "platforms": {"%s": {"url": " \\t", "signature": 1}}}' % PLATFORM)
write("release_json", "duplicate-key", '{"version": "0.3.0", "version": "0.4.0"}')
write("release_json", "deep", '{"version": "0.3.0", "notes": ' + "[" * 5000 + "]" * 5000 + "}")
write("release_json", "public-key", PUBLIC_FILE)
write("release_json", "public-key-line", b64(b"Ed" + KEY_ID + PUBLIC))
write("release_json", "public-key-setting", b64(PUBLIC_FILE.encode()))
write("release_json", "signature-crlf", minisig(b"message", eol="\r\n"))
write("release_json", "signature-setting", b64(minisig(b"message").encode()))
write("release_json", "signature-unknown-algorithm", minisig(b"message", algorithm=b"Ex"))
write("release_json", "endpoint", "https://updates.example/{{target}}/{{arch}}/{{current_version}}?t={{bundle_type}}")
write("release_json", "endpoint-loopback", "http://127.0.0.1:8080/{{target}}-{{arch}}\0" + "1.2.3")
write("release_json", "endpoint-ipv6-loopback", "http://[::1]/{{current_version}}\0{{arch}}")
write("release_json", "endpoint-plain-http", "http://updates.example/{{target}}")
write("release_json", "endpoint-unknown", "https://u.example/{{os}}")
write("release_json", "endpoint-unclosed", "https://u.example/{{target")
write("release_json", "endpoint-braces", "https://u.example/{{{arch}}}/{}")

# ---- library job rows: flags, jam rows, then five values a row ----------------
NULL = b"\0"
def i64(v): return b"\x01" + struct.pack("<q", v)
def f64(v): return b"\x02" + struct.pack("<d", v)
def text(t): t = t.encode() if isinstance(t, str) else t; return b"\x03" + bytes([len(t)]) + t
def blob(b): return b"\x04" + bytes([len(b)]) + b
def job(id_, status, started, finished, error=NULL): return id_ + status + started + finished + error
def jobs(flags, jam_rows, *rows): return bytes([flags, jam_rows]) + b"".join(rows)


done = text("done")
write("job_rows", "typical", jobs(0x07, 3,
      job(text("job-1"), done, text("2026-12-01 10:00:00"), text("2026-12-01 10:02:05.5")),
      job(text("job-2"), text("failed"), text("2026-12-01T10:00:00.25"), text("2026-12-01T10:00:00"), text("boom")),
      job(text("job-3"), text("running"), text("2026-12-01 10:00:00"), NULL)))
write("job_rows", "storage-classes", jobs(0x05, 1,
      job(i64(-1), f64(-0.5), i64(1765000000), f64(1765000000.5), blob(b"\xff\x00")),
      job(blob(b"id"), i64(-9223372036854775808), text("2026-12-01 10:00:00"), text("2026-12-01 10:00:00 ")),
      job(text("\xc3\x28"), text(b"\xff\xfe"), text(b"2026-12-01 10:00:00\xff"), text("2026-12-01 10:00:01"), text(b"\xed\xa0\x80"))))
write("job_rows", "text-affinity", jobs(0x0F, 7,
      job(i64(42), f64(1.5), i64(20261201), text("2026-02-30 00:00:00"), i64(-7))))
write("job_rows", "timestamps", jobs(0x00, 0,
      job(text("leap"), done, text("2024-02-29 23:59:60"), text("2024-03-01 00:00:00.999999999999")),
      job(text("early"), done, text("2026-12-01 10:00:00.6"), text("2026-12-01 10:00:00.1")),
      job(text("blank"), done, text("2026-12-01\t\n 10:00:00"), text("2026-12-01T10:00:00Z")),
      job(text("no-fraction"), done, text("2026-12-01 10:00:00."), text("0-1-1 0:0:0"))))
write("job_rows", "eleven", jobs(0x00, 0, *[job(text("j%d" % i), done, NULL, text("2026-12-%02d 00:00:00" % (i + 1))) for i in range(11)]))
write("job_rows", "missing-column", jobs(0x10, 0, job(text("j"), done, NULL, text("2026-12-01 00:00:00"), NULL)))
write("job_rows", "no-jobs-table", jobs(0x27, 2))

# ---- browser console log: flags, level, NUL, message ---------------------------
def console(level, message, flags=0):
    level = level.encode() if isinstance(level, str) else level
    message = message.encode() if isinstance(message, str) else message
    return bytes([flags]) + level + b"\0" + message


write("console_log", "plain", console("info", "page loaded"))
write("console_log", "line-breaks", console("warn\r\n", "a\nb\r\nc\\n"))
write("console_log", "long-ascii", console("error", "x" * 20000))
write("console_log", "long-accents", console("log", "\u00e9" * 9000))
write("console_log", "long-emoji", console("log", "\U0001f3b5" * 5000))
write("console_log", "long-newlines", console("debug", "\n" * 9000))
for offset in range(3):
    write("console_log", "long-backslash-newline-%d" % offset, console("l" * offset, "\\\n" * 6000))
write("console_log", "long-continuation-bytes", console("log", b"\x80" * 17000))
write("console_log", "invalid", console(b"\xff", b"\xc3\x28 \xe2\x80"))
write("console_log", "cut-back", console("info", "page loaded", flags=1))
write("console_log", "cut-back-long", console("info", "y" * 16000 + "\n", flags=1))
write("console_log", "cut-back-empty", console("", "", flags=1))

# ---- module files: a small 64-bit little-endian shared object ------------------
def elf(phoff=64, shoff=None, shnum=2, cut=None, load_size=None, note_name_size=9, elf_class=2, stamp=b"0.2.9 0123456789abcdef"):
    """A shared object of one loaded segment over the whole file, a note
    segment holding the module stamp, and two sections (none and the note)."""
    name = b"Marrowby\0"
    desc = stamp + b"\0"
    pad = lambda b: b + b"\0" * (-len(b) % 4)
    note = struct.pack("<III", note_name_size, len(desc), 1) + pad(name) + pad(desc)
    note_at = 64 + 2 * 56
    sections_at = note_at + len(note)
    end = sections_at + 2 * 64
    load = struct.pack("<IIQQQQQQ", 1, 4, 0, 0, 0, end if load_size is None else load_size, end, 0x1000)
    notes = struct.pack("<IIQQQQQQ", 4, 4, note_at, note_at, note_at, len(note), len(note), 4)
    header = b"\x7fELF" + bytes([elf_class, 1, 1, 0]) + bytes(8)
    header += struct.pack("<HHIQQQIHHHHHH", 3, 62, 1, 0, phoff, sections_at if shoff is None else shoff, 0, 64, 56, 2,
                          64, shnum, 0)
    sections = bytes(64) + struct.pack("<IIQQQQIIQQ", 0, 7, 2, note_at, note_at, len(note), 0, 0, 4, 0)
    if shnum == 0:
        # More sections than the header's field holds: section 0 counts them.
        sections = struct.pack("<IIQQQQIIQQ", 0, 0, 0, 0, 0, 2**40, 0, 0, 0, 0) + sections[64:]
    data = header + load + notes + note + sections
    return data if cut is None else data[:cut]


write("module_image", "stamped", elf())
write("module_image", "unstamped", elf(stamp=b"", note_name_size=4))
write("module_image", "cut-in-header", elf(cut=40))
write("module_image", "cut-in-sections", elf(cut=-10))
write("module_image", "huge-phoff", elf(phoff=2**64 - 8))
write("module_image", "huge-shoff", elf(shoff=2**64 - 8))
write("module_image", "load-wraps", elf(load_size=2**64 - 0x1000))
write("module_image", "many-sections", elf(shnum=0))
write("module_image", "note-name-too-long", elf(note_name_size=0xFFFFFFFF))
write("module_image", "elf32", elf(elf_class=1))
write("module_image", "not-elf", "not a shared object")
