"""Stand-in analysis API of the bundled runtime payload.

Started by the desktop shell as `python -m reel_hall_analysis.api.local_server`
with the workspace as working folder. It answers what the shell reads:

- GET  /health    {"ok":true} once healthy (503 {"ok":false,...} before that)
- GET  /status    {"busy": bool, "active_jobs": n}
- POST /shutdown  {"deferred": false} and exits, or {"deferred": true} while
                  it stays busy for a number of status answers (knob
                  below), then exits

Host and port come from REELHALL_ANALYSIS_HOST / REELHALL_ANALYSIS_PORT, or
from --host / --port. Test knobs (environment, see payload/README.md):
MARROWBY_STANDIN_HEALTH_DELAY_SECONDS, MARROWBY_STANDIN_SHUTDOWN_BUSY_POLLS,
MARROWBY_STANDIN_SHUTDOWN_ACTIVE_JOBS, MARROWBY_STANDIN_EXIT_AFTER_SECONDS,
MARROWBY_STANDIN_EXIT_CODE, MARROWBY_STANDIN_HEALTH_BODY; each may be given
for this service alone as MARROWBY_STANDIN_ANALYSIS_<KNOB>.
"""

import argparse
import json
import os
import sqlite3
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SERVICE = "ANALYSIS"
# After a deferred shutdown has reported its work done, the process stays up
# this long for the shell to stop it, then exits on its own.
LINGER_AFTER_DEFERRED_SECONDS = 10.0


def log(message):
    print(f"[analysis-standin] {message}", flush=True)


def knob(name):
    """The value of a test knob: the service's own variable wins."""
    for var in (f"MARROWBY_STANDIN_{SERVICE}_{name}", f"MARROWBY_STANDIN_{name}"):
        value = os.environ.get(var)
        if value is not None and value.strip() != "":
            return value.strip()
    return None


def knob_seconds(name):
    value = knob(name)
    if value is None:
        return None
    try:
        seconds = float(value)
    except ValueError:
        log(f"ignoring {name}={value!r}: not a number of seconds")
        return None
    return max(seconds, 0.0)


def knob_int(name, default):
    value = knob(name)
    if value is None:
        return default
    try:
        return int(value)
    except ValueError:
        log(f"ignoring {name}={value!r}: not a whole number")
        return default


class State:
    def __init__(self):
        self.started = time.monotonic()
        self.lock = threading.Lock()
        self.deferred = False
        # Status answers still to report busy after a deferred shutdown: a
        # count rather than a time, so that a slow machine sees the same.
        self.busy_answers_left = 0
        self.done_reported = False
        self.health_delay = knob_seconds("HEALTH_DELAY_SECONDS") or 0.0
        self.shutdown_busy_polls = max(knob_int("SHUTDOWN_BUSY_POLLS", 0), 0)
        self.active_jobs = max(knob_int("SHUTDOWN_ACTIVE_JOBS", 1), 0)
        self.health_body = knob("HEALTH_BODY")

    def healthy(self):
        return time.monotonic() - self.started >= self.health_delay

    def answer_busy(self):
        """Whether this status answer reports busy; counts it."""
        with self.lock:
            if not self.deferred:
                return False
            if self.busy_answers_left > 0:
                self.busy_answers_left -= 1
                return True
            if not self.done_reported:
                self.done_reported = True
                exit_soon(0, LINGER_AFTER_DEFERRED_SECONDS)
            return False

    def begin_deferred_shutdown(self):
        with self.lock:
            if not self.deferred:
                self.deferred = True
                self.busy_answers_left = self.shutdown_busy_polls
                return True
            return False


STATE = None


def exit_soon(code, delay):
    def run():
        time.sleep(delay)
        log(f"exiting with code {code}")
        os._exit(code)

    threading.Thread(target=run, daemon=True).start()


class Handler(BaseHTTPRequestHandler):
    server_version = "ReelHallAnalysisStandin/0.2.9"

    def log_message(self, fmt, *args):
        log(f"{self.address_string()} {fmt % args}")

    def send_json(self, status, payload):
        body = payload if isinstance(payload, (bytes, bytearray)) else json.dumps(payload, separators=(",", ":")).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/health":
            if not STATE.healthy():
                self.send_json(503, {"ok": False, "status": "starting"})
            elif STATE.health_body is not None:
                self.send_json(200, STATE.health_body.encode())
            else:
                self.send_json(200, {"ok": True})
        elif path == "/status":
            busy = STATE.answer_busy()
            self.send_json(200, {"busy": busy, "active_jobs": STATE.active_jobs if busy else 0})
        else:
            self.send_json(404, {"error": "not found"})

    def do_POST(self):
        path = self.path.split("?", 1)[0]
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        if path != "/shutdown":
            self.send_json(404, {"error": "not found"})
            return
        if STATE.shutdown_busy_polls > 0:
            if STATE.begin_deferred_shutdown():
                log(f"shutdown deferred: busy for {STATE.shutdown_busy_polls} status answer(s) "
                    f"with {STATE.active_jobs} job(s)")
            self.send_json(200, {"deferred": True})
        else:
            log("shutdown requested")
            self.send_json(200, {"deferred": False})
            exit_soon(0, 0.2)


# A small library so that the shell's diagnostics read real counts and jobs:
# (id, title), (id, jam, name), segments per track, and finished jobs as
# (id, status, started_at, finished_at, error_message).
SAMPLE_JAMS = [("jam-1", "Tuesday session"), ("jam-2", "Late rehearsal"), ("jam-3", "Sound check")]
SAMPLE_TRACKS = [
    ("track-1", "jam-1", "Drums"), ("track-2", "jam-1", "Bass"), ("track-3", "jam-1", "Keys"),
    ("track-4", "jam-2", "Drums"), ("track-5", "jam-2", "Guitar"),
    ("track-6", "jam-3", "Vocals"), ("track-7", "jam-3", "Drums"),
]
SEGMENTS_PER_TRACK = 3
SAMPLE_JOBS = [
    ("job-1", "completed", "2024-05-01T10:00:00", "2024-05-01 10:01:30.500", None),
    ("job-2", "completed", "2024-05-02 09:00:00", "2024-05-02 09:00:42", None),
    ("job-3", "failed", "2024-05-03 18:30:00", "2024-05-03 18:30:05", "Decoder could not open the file"),
    ("job-4", "completed", "2024-05-04 08:15:00.250", "2024-05-04 08:17:00.750", None),
    ("job-5", "running", "2024-05-05 12:00:00", None, None),
]


def prepare_library(home):
    """Creates <home>/db/reel_hall.sqlite3 with the tables the shell reads and
    fills it once; an existing library is left as it is."""
    if not home:
        return
    db_dir = os.path.join(home, "db")
    try:
        os.makedirs(db_dir, exist_ok=True)
        con = sqlite3.connect(os.path.join(db_dir, "reel_hall.sqlite3"), timeout=5)
        try:
            with con:
                con.execute("CREATE TABLE IF NOT EXISTS jams (id TEXT PRIMARY KEY, title TEXT NOT NULL)")
                con.execute("CREATE TABLE IF NOT EXISTS tracks (id TEXT PRIMARY KEY, jam_id TEXT NOT NULL, "
                            "name TEXT NOT NULL)")
                con.execute("CREATE TABLE IF NOT EXISTS segments (id INTEGER PRIMARY KEY, "
                            "track_id TEXT NOT NULL, start_seconds REAL, end_seconds REAL)")
                con.execute("CREATE TABLE IF NOT EXISTS analysis_jobs (id TEXT PRIMARY KEY, status TEXT NOT NULL, "
                            "started_at TEXT, finished_at TEXT, error_message TEXT)")
                if con.execute("SELECT COUNT(*) FROM jams").fetchone()[0] == 0:
                    con.executemany("INSERT INTO jams VALUES (?, ?)", SAMPLE_JAMS)
                    con.executemany("INSERT INTO tracks VALUES (?, ?, ?)", SAMPLE_TRACKS)
                    con.executemany(
                        "INSERT INTO segments (track_id, start_seconds, end_seconds) VALUES (?, ?, ?)",
                        [(track[0], i * 30.0, (i + 1) * 30.0)
                         for track in SAMPLE_TRACKS for i in range(SEGMENTS_PER_TRACK)])
                    con.executemany("INSERT INTO analysis_jobs VALUES (?, ?, ?, ?, ?)", SAMPLE_JOBS)
        finally:
            con.close()
    except (OSError, sqlite3.Error) as err:
        log(f"cannot prepare the library database in {db_dir}: {err}")


def main(argv):
    global STATE
    parser = argparse.ArgumentParser(description="Stand-in analysis API")
    parser.add_argument("--host", default=os.environ.get("REELHALL_ANALYSIS_HOST") or "127.0.0.1")
    parser.add_argument("--port", type=int, default=int(os.environ.get("REELHALL_ANALYSIS_PORT") or 8781))
    args = parser.parse_args(argv)

    STATE = State()
    prepare_library(os.environ.get("REELHALL_HOME", ""))
    try:
        server = ThreadingHTTPServer((args.host, args.port), Handler)
    except OSError as err:
        log(f"cannot listen on {args.host}:{args.port}: {err}")
        return 1
    server.daemon_threads = True

    exit_after = knob_seconds("EXIT_AFTER_SECONDS")
    if exit_after is not None:
        exit_soon(knob_int("EXIT_CODE", 1), exit_after)

    log(f"listening on http://{args.host}:{server.server_address[1]} "
        f"(home={os.environ.get('REELHALL_HOME', '')!s}, python={sys.version.split()[0]})")
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
