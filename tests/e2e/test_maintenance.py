"""End-to-end tests of the storage clean-up and the database reset.

A fresh data root, the command-line shell (marrowby-ctl, built beside
marrowby-desktop) reading commands from its standard input, and the bundled
stand-in payload whose three real services run on loopback while the
clean-up and the reset work. The freed bytes are compared with what `du`
counts for the same files just before.

Nothing here leaves the machine: the payload manifest points at a closed
loopback port, the issue tracker address is blank, links go to /bin/true.
"""
import contextlib
import json
import os
import signal
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import Home, free_port, running, wait_until  # noqa: E402

# Generous bounds for a loaded machine; a healthy run needs a few seconds.
HEALTH_LIMIT = 90.0
ANSWER_LIMIT = 180.0


def ctl_binary():
    """marrowby-ctl, built beside marrowby-desktop."""
    desktop = os.environ.get("MARROWBY_DESKTOP_BINARY")
    folder = os.path.dirname(desktop) if desktop else os.environ.get("MARROWBY_BUILD_DIR", "build")
    path = os.path.abspath(os.path.join(folder, "marrowby-ctl"))
    if not os.access(path, os.X_OK):
        raise RuntimeError(f"marrowby-ctl is not built: {path}")
    return path


@contextlib.contextmanager
def paused(pids):
    """Stops the services (their process groups where they lead one) and lets
    them go on afterwards."""
    def signal_all(sig):
        for pid in pids:
            if os.getpgid(pid) == pid:
                os.killpg(pid, sig)
            else:
                os.kill(pid, sig)

    signal_all(signal.SIGSTOP)
    try:
        yield
    finally:
        signal_all(signal.SIGCONT)


def du_bytes(folder):
    """What `du` counts for the regular files under `folder`, in bytes."""
    files = []
    for root, _dirs, names in os.walk(folder):
        files += [os.path.join(root, n) for n in names if os.path.isfile(os.path.join(root, n))
                  and not os.path.islink(os.path.join(root, n))]
    if not files:
        return 0
    out = subprocess.run(["du", "-cb", "--apparent-size", "--", *files], check=True,
                         capture_output=True, text=True).stdout
    return int(out.strip().splitlines()[-1].split()[0])


class Ctl:
    """One `marrowby-ctl run`: a command line in, its answer line out."""

    def __init__(self, home):
        self.log = open(os.path.join(home.root, "ctl.log"), "w")
        self.process = subprocess.Popen([ctl_binary(), "run"], env=home.env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self.log, text=True, bufsize=1)
        self.answers = []
        self.cv = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.process.stdout:
            if line.startswith("EVENT "):
                continue
            with self.cv:
                self.answers.append(line.rstrip("\n"))
                self.cv.notify_all()
        with self.cv:
            self.answers.append(None)
            self.cv.notify_all()

    def call(self, command, args="{}"):
        """The answer's JSON value, or the text after "ERROR: "."""
        with self.cv:
            seen = len(self.answers)
        self.process.stdin.write(f"{command} {args}\n")
        self.process.stdin.flush()
        with self.cv:
            if not self.cv.wait_for(lambda: len(self.answers) > seen, ANSWER_LIMIT):
                raise AssertionError(f"no answer to {command}")
            line = self.answers[seen]
        if line is None:
            raise AssertionError(f"marrowby-ctl ended before answering {command}")
        if line.startswith("ERROR: "):
            return {"error": line[len("ERROR: "):]}
        return json.loads(line)

    def end(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(120)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.reader.join(10)
        self.process.stdout.close()
        self.log.close()


class MaintenanceTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        for name in list(self.home.env):
            if name.startswith("MARROWBY_STANDIN_") or name == "MARROWBY_RESOURCE_DIR":
                del self.home.env[name]
        self.home.env.update(
            MARROWBY_AUDIO_OUTPUT="null",
            MARROWBY_SENTRY_DSN="",
            MARROWBY_RUNTIME_UPDATE_MANIFEST_URL=f"http://127.0.0.1:{free_port()}/payload-manifest.json",
        )
        self.root = self.home.data_root
        self.ctl = Ctl(self.home)
        self.pids = []
        self.home.use_own_ports()

    def tearDown(self):
        self.ctl.end()
        for pid in self.pids:
            if running(pid):
                os.kill(pid, 9)
        self.home.remove()

    def start_services(self):
        records = self.ctl.call("start_services")
        self.assertIsInstance(records, list, records)
        self.pids = [r["pid"] for r in records]
        wait_until(lambda: [r["status"] for r in self.ctl.call("get_service_status")] == ["healthy"] * 3,
                   "the three services to be healthy", HEALTH_LIMIT)
        return self.pids

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def test_clean_up_with_the_services_running_frees_what_du_saw_and_their_logs_go_on(self):
        pids = self.start_services()
        service_logs = ["analysis-api.log", "control-plane.log", "web-ui.log"]
        for name in service_logs:
            self.assertGreater(os.path.getsize(self.path("logs", name)), 0, name)
        os.makedirs(self.path("logs", "old"))
        with open(self.path("logs", "old", "browser-console.log.1"), "wb") as f:
            f.write(b"x" * 1000)
        self.assertIsNone(self.ctl.call("log_browser_event", '{"level":"warn","message":"a\\nb"}'))
        with open(self.path("logs", "browser-console.log")) as f:
            self.assertRegex(f.read(), r"^\[[^\]]+\] \[warn\] a\\nb\n$")
        jam = self.path("artifacts", "jams", "jam-1")
        os.makedirs(jam)
        with open(os.path.join(jam, "peaks.bin"), "wb") as f:
            f.write(b"p" * 4096)

        # The services are held still while the logs are measured and cleared:
        # a line they write in between would be freed without having been seen.
        with paused(pids):
            before = du_bytes(self.path("logs"))
            self.assertEqual(self.ctl.call("cleanup_logs"), {"freed_bytes": before})
            self.assertEqual(sorted(os.listdir(self.path("logs"))), service_logs)
            for name in service_logs:
                self.assertEqual(os.path.getsize(self.path("logs", name)), 0, name)

        before = du_bytes(self.path("artifacts", "jams"))
        self.assertEqual(self.ctl.call("cleanup_analysis_artifacts"), {"freed_bytes": before})
        self.assertEqual(os.listdir(self.path("artifacts", "jams")), [])

        # The services ran on, and what they write now lands in their logs.
        self.assertTrue(all(running(pid) for pid in pids))
        self.assertEqual([r["status"] for r in self.ctl.call("get_service_status")], ["healthy"] * 3)
        with open(self.path("logs", "analysis-api.log"), "rb") as f:
            later = f.read()
        self.assertGreater(len(later), 0)
        self.assertNotIn(b"\0", later)

    def test_reset_stops_the_services_empties_the_database_and_starts_nothing(self):
        pids = self.start_services()
        self.assertTrue(os.path.isfile(self.path("db", "reel_hall.sqlite3")))
        with open(self.path("db", "notes.bin"), "wb") as f:
            f.write(b"n" * 1234)
        before = du_bytes(self.path("db"))

        self.assertEqual(self.ctl.call("reset_database"), {"freed_bytes": before})
        self.assertEqual(os.listdir(self.path("db")), [])
        self.assertFalse(any(running(pid) for pid in pids))
        self.assertEqual(os.listdir(self.path("run")) if os.path.isdir(self.path("run")) else [], [])
        status = self.ctl.call("get_service_status")
        self.assertEqual([r["status"] for r in status], ["stopped"] * 3)
        self.assertEqual(os.listdir(self.path("db")), [], "no service came back and opened the database")

        # A start afterwards brings them back on the emptied database.
        self.start_services()
        self.assertTrue(os.path.isfile(self.path("db", "reel_hall.sqlite3")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
