"""End-to-end: an installed shell updates itself to a newer build and restarts into it.

The release archive of this build is installed into a temporary home the way
`make install-user` lays a version out (cmake/install_user.cmake), and the
shell is started through the launcher ~/.local/bin/marrowby-desktop. A release
server stand-in on loopback offers the archive of a second build of this tree
whose version setting is higher, signed at run time by the `minisign` program;
the shell gets the server's endpoint and public key from the environment. The
archives come from release_archives.py, which CTest runs first (the fixture
e2e.self_update_archives).

From the page the test checks for an update, downloads and installs it with
its progress events, and restarts the shell: the restarted process runs the
new version's executable through the `current` link, and its window reports
the new version. A release whose signature was made by another key installs
nothing.

Nothing leaves the machine: the release server listens on 127.0.0.1, the issue
tracker address is blank, links go to /bin/true.
"""
import json
import os
import subprocess
import sys
import unittest
import wave

from selenium.common.exceptions import WebDriverException

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_startup_road as road  # noqa: E402
from desktop_session import DesktopSession, Home, desktop_binary, wait_until  # noqa: E402

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NOTES = "Faster stem export."


def build_dir():
    return os.environ.get("MARROWBY_BUILD_DIR") or os.path.dirname(desktop_binary())


def release_archives():
    path = os.path.join(build_dir(), "e2e-release", "archives.json")
    if not os.path.exists(path):
        raise RuntimeError(f"the release archives are not made (tests/e2e/release_archives.py): {path}")
    with open(path) as f:
        return json.load(f)


def release_server_binary():
    path = os.path.join(build_dir(), "tests", "release_server")
    if not os.access(path, os.X_OK):
        raise RuntimeError(f"the release server stand-in is not built: {path}")
    return path


def install_for_user(home, archive, version):
    subprocess.run(
        ["cmake", f"-DARCHIVE={archive}", f"-DVERSION={version}", f"-DUSER_HOME={home}",
         "-P", os.path.join(SOURCE_DIR, "cmake", "install_user.cmake")],
        check=True, stdout=subprocess.DEVNULL)


class ReleaseServerProcess:
    """The stand-in offering one release until it is stopped."""

    def __init__(self, archive, version, log, *flags):
        self.process = subprocess.Popen(
            [release_server_binary(), "--archive", archive, "--version", version, "--notes", NOTES, *flags],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, text=True)
        line = self.process.stdout.readline()
        if not line:
            self.process.wait()
            raise RuntimeError(f"the release server ended before it listened ({self.process.returncode})")
        self.info = json.loads(line)

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        for stream in (self.process.stdin, self.process.stdout):
            if not stream.closed:
                stream.close()


# The page's side: keeps the update object the check answered and collects
# the download's events.
CHECK = """
window.__MARROWBY__.updater.check({timeout: 30000}).then(
  u => { window.__e2eUpdate = u;
         done({ok: u && {version: u.version, currentVersion: u.currentVersion, notes: u.notes}}); },
  e => done({err: String(e)}));
"""
DOWNLOAD_AND_INSTALL = """
const events = [];
window.__e2eUpdate.downloadAndInstall(e => events.push(e)).then(
  () => done({ok: true, events}), e => done({err: String(e), events}));
"""


class SelfUpdateTest(unittest.TestCase):
    def setUp(self):
        self.archives = release_archives()
        self.current = self.archives["current"]["version"]
        self.newer = self.archives["next"]["version"]
        self.home = Home()
        for name in list(self.home.env):
            if name.startswith(("MARROWBY_STANDIN_", "MARROWBY_SHELL_UPDATE_")) or name == "MARROWBY_RESOURCE_DIR":
                del self.home.env[name]
        self.home.env.update(MARROWBY_AUDIO_OUTPUT="null", MARROWBY_SENTRY_DSN="")
        self.home.use_own_ports()
        install_for_user(self.home.root, self.archives["current"]["archive"], self.current)
        self.root = os.path.join(self.home.root, ".local", "lib", "marrowby-desktop")
        self.launcher = os.path.join(self.home.root, ".local", "bin", "marrowby-desktop")
        self.server_log = open(os.path.join(self.home.root, "release-server.log"), "w")
        self.server = None
        self.sessions = []

    def tearDown(self):
        for s in self.sessions:
            s.end()
        for pid in road.processes_of_home(self.home.root):
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        try:
            wait_until(lambda: not road.processes_of_home(self.home.root), "the session's processes to end", 20)
        except AssertionError:
            pass
        if self.server:
            self.server.stop()
        self.server_log.close()
        self.home.remove()

    def serve(self, *flags):
        self.server = ReleaseServerProcess(self.archives["next"]["archive"], self.newer, self.server_log, *flags)
        self.home.env.update(MARROWBY_SHELL_UPDATE_ENDPOINT=self.server.info["endpoint"],
                             MARROWBY_SHELL_UPDATE_PUBLIC_KEY=self.server.info["public_key"])

    def start(self):
        s = DesktopSession(self.home, binary=self.launcher)
        self.sessions.append(s)
        return s

    def version_of(self, session):
        return session.run_async("window.__MARROWBY__.app.getVersion().then(done, e => done('error: ' + e));")

    def shell_pid(self, session):
        def program(pid):
            try:
                return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
            except OSError:
                return None
        kids = [p for p in road.children_of(session.driver_process.pid) if program(p) == "marrowby-desktop"]
        self.assertEqual(len(kids), 1, kids)
        return kids[0]

    def current_target(self):
        return os.readlink(os.path.join(self.root, "current"))

    def assert_installed_version_plays(self, version):
        """The installed `version`'s marrowby-ctl loads the audio module it
        ships with and plays a recording through it. It runs on a data root of
        its own, beside whatever shell runs on the session's."""
        stem = os.path.join(self.home.root, "stem.wav")
        with wave.open(stem, "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(48000)
            w.writeframes(bytes(4 * 4800))
        env = dict(self.home.env, XDG_DATA_HOME=os.path.join(self.home.root, f"ctl-data-{version}"))
        commands = (f'audio_load_tracks {{"tracks":[["stem",[{json.dumps(stem)}]]]}}\n'
                    "audio_play {}\naudio_get_status {}\n")
        ctl = os.path.join(self.root, version, "bin", "marrowby-ctl")
        r = subprocess.run([ctl, "run"], input=commands, env=env, capture_output=True, text=True, timeout=120)
        lines = r.stdout.splitlines()
        self.assertEqual((r.returncode, lines[:2]), (0, ["null", "null"]), r.stdout + r.stderr)
        self.assertEqual(json.loads(lines[2])["loadedTrackIds"], ["stem"], r.stdout + r.stderr)

    def test_the_installed_shell_updates_itself_and_restarts_into_the_new_version(self):
        self.serve()
        s = self.start()
        self.assertEqual(self.version_of(s), self.current)
        self.assertEqual(self.current_target(), self.current)

        check = s.run_async(CHECK)
        self.assertEqual(check, {"ok": {"version": self.newer, "currentVersion": self.current, "notes": NOTES}})

        result = s.run_async(DOWNLOAD_AND_INSTALL)
        self.assertEqual(result.get("err"), None, result)
        events = result["events"]
        size = os.path.getsize(self.archives["next"]["archive"])
        self.assertEqual(events[0], {"event": "Started", "data": {"contentLength": size}}, events[:3])
        self.assertEqual(events[-1]["event"], "Finished", events[-3:])
        progress = events[1:-1]
        self.assertTrue(progress and all(e["event"] == "Progress" for e in progress), events)
        self.assertEqual(sum(e["data"]["chunkLength"] for e in progress), size)
        self.assertGreater(len(progress), 1)

        # The new version is in place beside the old one, and `current` names it.
        self.assertEqual(self.current_target(), self.newer)
        new_executable = os.path.join(self.root, self.newer, "bin", "marrowby-desktop")
        self.assertTrue(os.access(new_executable, os.X_OK))
        self.assertTrue(os.path.isdir(os.path.join(self.root, self.current)))
        # Each version plays through the audio module of its own build.
        self.assert_installed_version_plays(self.current)
        self.assert_installed_version_plays(self.newer)

        notice = (f"[updater] Using MARROWBY_SHELL_UPDATE_ENDPOINT={json.dumps(self.server.info['endpoint'])}, "
                  f"MARROWBY_SHELL_UPDATE_PUBLIC_KEY={json.dumps(self.server.info['public_key'])} "
                  "from the environment instead of the build settings")
        log = s.log_text()
        self.assertEqual(log.count(notice), 1, log)

        # The restart replaces the process image with the new version's
        # executable, reached through `current`.
        pid = self.shell_pid(s)
        self.assertEqual(os.path.realpath(f"/proc/{pid}/exe"),
                         os.path.realpath(os.path.join(self.root, self.current, "bin", "marrowby-desktop")))
        # The call never answers, and the driver may lose the window before
        # it has the script's own answer: what counts is what runs next.
        try:
            s.driver.execute_script("setTimeout(() => window.__MARROWBY__.invoke('restart_app'), 0); return true;")
        except WebDriverException:
            pass
        wait_until(lambda: road.running(pid) and os.path.realpath(f"/proc/{pid}/exe") == os.path.realpath(
            new_executable), "the shell to restart into the new version", road.ROAD_LIMIT)

        # Its window reports the new version (a new session through the
        # launcher reaches the same executable).
        s.end()
        self.sessions.remove(s)
        for leftover in road.processes_of_home(self.home.root):
            os.kill(leftover, 9)
        wait_until(lambda: not road.processes_of_home(self.home.root), "the restarted shell to end")
        again = self.start()
        self.assertEqual(os.path.realpath(f"/proc/{self.shell_pid(again)}/exe"), os.path.realpath(new_executable))
        self.assertEqual(self.version_of(again), self.newer)
        self.assertEqual(again.run_async(CHECK), {"ok": None})

    def test_a_release_signed_by_another_key_installs_nothing(self):
        self.serve("--wrong-signature")
        s = self.start()
        check = s.run_async(CHECK)
        self.assertEqual(check["ok"]["version"], self.newer, check)
        result = s.run_async(DOWNLOAD_AND_INSTALL)
        self.assertIn("err", result, result)
        self.assertEqual(self.current_target(), self.current)
        self.assertEqual(sorted(n for n in os.listdir(self.root) if not n.startswith(".")),
                         sorted([self.current, "current"]))
        self.assertEqual(self.version_of(s), self.current)

    def test_a_shell_started_from_the_build_tree_says_it_cannot_update_itself(self):
        self.serve()
        s = DesktopSession(self.home)
        self.sessions.append(s)
        self.assertEqual(s.run_async(CHECK)["ok"]["version"], self.newer)
        result = s.run_async(DOWNLOAD_AND_INSTALL)
        build = os.path.dirname(os.path.realpath(desktop_binary()))
        self.assertEqual(result, {"err": f"Failed to install the update: this shell runs from the build tree {build} "
                                         "and cannot update itself", "events": []})
        self.assertEqual(self.current_target(), self.current)


if __name__ == "__main__":
    unittest.main(verbosity=2)
