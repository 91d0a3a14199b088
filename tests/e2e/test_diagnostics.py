"""End-to-end: the diagnostics of a shell whose stand-in services run.

A real marrowby-ctl in "run" mode (its standard input stays open, so one
shell process holds the services the way the desktop does) starts the
bundled stand-in services, waits until they are healthy, and answers
get_diagnostics: three healthy services with the pids of their pid files,
the library counts of the database the stand-in analysis service filled,
and this machine's own figures. export_diagnostics_bundle answers the path of
a zip that `unzip -t` accepts and that holds the snapshot and the services'
logs. The shell runs in a time zone far from UTC, while the bundle's entry
times are UTC.

A second marrowby-ctl started with `invoke` is a shell of its own with no
services: its snapshot shows the three offline entries.

Nothing leaves the machine: the services listen on loopback ports of this
test's own, the issue tracker address is blank, links go to /bin/true.
"""
import datetime
import json
import os
import sqlite3
import subprocess
import sys
import threading
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import Home, wait_until  # noqa: E402

SERVICES = (("analysis", "analysis.pid"), ("control_plane", "control-plane.pid"), ("web", "web.pid"))


def build_dir():
    """The folder of the built executables (no window is opened here, so the
    WebDriver client is not needed)."""
    desktop = os.environ.get("MARROWBY_DESKTOP_BINARY")
    if desktop:
        return os.path.dirname(os.path.abspath(desktop))
    return os.path.abspath(os.environ.get("MARROWBY_BUILD_DIR", "build"))


def ctl_binary():
    path = os.path.join(build_dir(), "marrowby-ctl")
    if not os.access(path, os.X_OK):
        raise RuntimeError(f"marrowby-ctl is not built: {path}")
    return path


def resources_dir():
    path = os.path.join(build_dir(), "resources")
    if not os.path.exists(os.path.join(path, "payload.tar.gz")):
        raise RuntimeError(f"the stand-in payload is not built: {path}")
    return path


class RunningShell:
    """marrowby-ctl run: command lines in, one answer line per command out."""

    def __init__(self, env, err_path):
        self._err = open(err_path, "w")
        self.err_path = err_path
        self.process = subprocess.Popen([ctl_binary(), "run"], env=env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=self._err, text=True, bufsize=1)
        self._answers = []
        self._lock = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            if line.startswith("EVENT "):
                continue
            with self._lock:
                self._answers.append(line.rstrip("\n"))
                self._lock.notify_all()

    def invoke(self, command, limit=120.0):
        with self._lock:
            index = len(self._answers)
        self.process.stdin.write(f"{command} {{}}\n")
        self.process.stdin.flush()
        with self._lock:
            if not self._lock.wait_for(lambda: len(self._answers) > index, timeout=limit):
                raise AssertionError(f"no answer to {command} within {limit} s:\n{self.errors()}")
            line = self._answers[index]
        if line.startswith("ERROR: "):
            raise AssertionError(f"{command} failed: {line}\n{self.errors()}")
        return json.loads(line)

    def errors(self):
        with open(self.err_path) as f:
            return f.read()

    def end(self):
        """Closing the input ends the shell, which stops its services."""
        try:
            self.process.stdin.close()
        except OSError:
            pass
        try:
            self.process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self._reader.join(timeout=10)
        self.process.stdout.close()
        self._err.close()


class DiagnosticsTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.addCleanup(self.home.remove)
        env = self.home.env
        env["MARROWBY_RESOURCE_DIR"] = resources_dir()
        env["MARROWBY_AUDIO_OUTPUT"] = "null"
        env["MARROWBY_SENTRY_DSN"] = ""
        env["TMPDIR"] = os.path.join(self.home.root, "tmp")
        os.makedirs(env["TMPDIR"])
        # Far from UTC, and not by whole hours.
        env["TZ"] = "Asia/Kathmandu"
        for name in ("MARROWBY_RUNTIME_UPDATE_MANIFEST_URL", "MARROWBY_RUNTIME_UPDATE_MANIFEST_BASE_URL"):
            env.pop(name, None)
        self.ports = self.home.use_own_ports()

    def start_shell(self):
        shell = RunningShell(self.home.env, os.path.join(self.home.root, "shell.err"))
        self.addCleanup(shell.end)
        shell.invoke("start_services")
        wait_until(lambda: "[health] all services healthy" in shell.errors()
                   or "[health] timeout" in shell.errors(), "the health wait to end", limit=180.0)
        self.assertIn("[health] all services healthy", shell.errors())
        return shell

    def pid_of(self, pid_file):
        with open(os.path.join(self.home.data_root, "run", pid_file)) as f:
            return int(f.read())

    def library_counts(self):
        path = os.path.join(self.home.data_root, "db", "reel_hall.sqlite3")
        con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
        try:
            return {table: con.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0]
                    for table in ("jams", "tracks", "segments")}
        finally:
            con.close()

    def test_running_services_library_and_machine_show_in_the_snapshot_and_the_bundle(self):
        shell = self.start_shell()
        snapshot = shell.invoke("get_diagnostics")

        self.assertEqual(list(snapshot), [
            "app_version", "analysis", "control_plane", "web", "issue_reporting", "mir", "app_update",
            "runtime_updates", "shell_updates", "storage", "machine", "library", "kpis", "config"])
        for (key, pid_file), port in zip(SERVICES, self.ports):
            entry = snapshot[key]
            self.assertEqual(entry["status"], "Healthy", entry)
            self.assertEqual(entry["pid"], self.pid_of(pid_file), entry)
            self.assertEqual(entry["port"], port, entry)
        self.assertEqual(snapshot["control_plane"]["name"], "control-plane")

        library = snapshot["library"]
        counts = self.library_counts()
        self.assertGreater(counts["tracks"], 0, "the stand-in filled no library")
        self.assertEqual((library["jam_count"], library["track_count"], library["segment_count"]),
                         (counts["jams"], counts["tracks"], counts["segments"]))
        self.assertTrue(library["recent_analysis_jobs"], library)

        machine = snapshot["machine"]
        with open("/etc/os-release") as f:
            release = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        self.assertEqual(machine["os_name"], release["NAME"].strip('"'))
        self.assertEqual(machine["logical_cores"], os.cpu_count())
        with open("/proc/meminfo") as f:
            mem_total_kib = next(int(line.split()[1]) for line in f if line.startswith("MemTotal:"))
        self.assertEqual(machine["total_memory_bytes"], mem_total_kib * 1024)
        self.assertGreater(machine["free_disk_space_bytes"], 0)
        self.assertEqual(snapshot["config"]["reelhall_home"], self.home.data_root)
        # Start-up metrics are recorded by now; no export yet.
        self.assertEqual(snapshot["kpis"]["diagnostics_exports"], 0)

        before = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
        path = shell.invoke("export_diagnostics_bundle")
        after = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
        self.assertTrue(path.startswith(os.path.join(self.home.env["TMPDIR"], "marrowby-diagnostics-")), path)
        self.assertEqual(os.path.basename(path), "marrowby-diagnostics.zip")
        self.assertEqual(os.stat(os.path.dirname(path)).st_mode & 0o777, 0o700)
        tested = subprocess.run(["unzip", "-t", path], capture_output=True, text=True)
        self.assertEqual(tested.returncode, 0, tested.stdout + tested.stderr)

        with zipfile.ZipFile(path) as bundle:
            names = bundle.namelist()
            self.assertEqual(names[:4], ["diagnostics.json", "analysis-api.log", "control-plane.log", "web-ui.log"])
            stored = json.loads(bundle.read("diagnostics.json"))
            self.assertEqual(stored["kpis"]["diagnostics_exports"], 1)
            self.assertEqual(stored["analysis"]["status"], "Healthy")
            self.assertIn("listening on", bundle.read("analysis-api.log").decode())
            for info in bundle.infolist():
                stamp = datetime.datetime(*info.date_time)
                # Two-second resolution, and the clock read between the two.
                self.assertLessEqual(before - datetime.timedelta(seconds=2), stamp, info.filename)
                self.assertLessEqual(stamp, after + datetime.timedelta(seconds=2), info.filename)
                self.assertEqual(info.compress_type, zipfile.ZIP_DEFLATED)
                self.assertEqual(info.external_attr >> 16, 0o100644)

    def test_a_shell_without_services_shows_the_offline_entries(self):
        answer = subprocess.run([ctl_binary(), "invoke", "get_diagnostics", "{}"], env=self.home.env,
                                capture_output=True, text=True, timeout=120)
        self.assertEqual(answer.returncode, 0, answer.stdout + answer.stderr)
        snapshot = json.loads(answer.stdout.splitlines()[-1])
        for (key, _), port in zip(SERVICES, self.ports):
            self.assertEqual(snapshot[key]["status"], "Stopped")
            self.assertEqual(snapshot[key]["detail"], "Not running.")
            self.assertIsNone(snapshot[key]["pid"])
            self.assertEqual(snapshot[key]["port"], port)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
