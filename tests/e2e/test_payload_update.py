"""End-to-end: the real shell updates its runtime payload from a signed manifest.

A newer payload (0.3.0) is built from payload/root the way the build packs the
bundled one (payload/pack.cmake: fixed modes, reproducible tar.gz) and served
by the payload server stand-in on loopback as a chunked package under a
manifest signed with a key made for this run. The shell, started with the
manifest's base address and that key in its environment, comes up on the
bundled payload, updates to 0.3.0 when the page asks it to check, keeps its
running services on the bundled folder meanwhile, and at its next start runs
the services from the new folder.

Nothing leaves the machine: the payload server listens on 127.0.0.1, the issue
tracker address is blank, links go to /bin/true.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_startup_road as road  # noqa: E402
from desktop_session import Home, desktop_binary, wait_until  # noqa: E402

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NEWER_VERSION = "0.3.0"
# Small chunks, so that the package really arrives in several pieces.
CHUNK_BYTES = 4096


def payload_server_binary():
    path = os.environ.get("MARROWBY_PAYLOAD_SERVER")
    if not path:
        path = os.path.join(os.path.dirname(desktop_binary()), "tests", "payload_server")
    if not os.access(path, os.X_OK):
        raise RuntimeError(f"the payload server stand-in is not built: {path}")
    return path


def build_newer_payload(scratch, version):
    """payload/root with its version raised, packed by payload/pack.cmake.

    Answers the staged tree, whose files carry the modes the build gives
    them (the programs executable, nothing else).
    """
    source = os.path.join(scratch, "source")
    shutil.copytree(os.path.join(SOURCE_DIR, "payload", "root"), source)
    with open(os.path.join(source, "marrowby-payload-metadata.json"), "w") as f:
        json.dump({"payload_version": version}, f, indent=2)
    package_json = os.path.join(source, "workspace", "package.json")
    with open(package_json) as f:
        package = json.load(f)
    package["version"] = version
    with open(package_json, "w") as f:
        json.dump(package, f, indent=2)
    stage = os.path.join(scratch, "stage")
    subprocess.run(
        [shutil.which("cmake") or "cmake",
         f"-DSOURCE={source}", f"-DSTAGE={stage}", f"-DOUTPUT={os.path.join(scratch, 'payload.tar.gz')}",
         f"-DTAR={shutil.which('tar')}", f"-DGZIP={shutil.which('gzip')}",
         "-P", os.path.join(SOURCE_DIR, "payload", "pack.cmake")],
        check=True, stdout=subprocess.DEVNULL)
    return stage


class PayloadServerProcess:
    """The stand-in serving one payload until it is stopped."""

    def __init__(self, payload_dir, version, chunk_bytes, log):
        self.process = subprocess.Popen(
            [payload_server_binary(), "--payload-dir", payload_dir, "--version", version,
             "--package-chunk-bytes", str(chunk_bytes)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, text=True)
        line = self.process.stdout.readline()
        if not line:
            self.process.wait()
            raise RuntimeError(f"the payload server ended before it listened ({self.process.returncode})")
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


class PayloadUpdateTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        for name in list(self.home.env):
            if name.startswith(("MARROWBY_STANDIN_", "MARROWBY_RUNTIME_UPDATE_")) or name == "MARROWBY_RESOURCE_DIR":
                del self.home.env[name]
        self.scratch = tempfile.mkdtemp(prefix="marrowby-e2e-payload-")
        self.server_log = open(os.path.join(self.scratch, "payload-server.log"), "w")
        self.server = PayloadServerProcess(build_newer_payload(self.scratch, NEWER_VERSION), NEWER_VERSION,
                                           CHUNK_BYTES, self.server_log)
        self.home.env.update(
            MARROWBY_AUDIO_OUTPUT="null",
            MARROWBY_SENTRY_DSN="",
            MARROWBY_RUNTIME_UPDATE_MANIFEST_BASE_URL=self.server.info["base_url"],
            MARROWBY_RUNTIME_UPDATE_PUBLIC_KEY=self.server.info["public_key"],
        )
        self.home.use_own_ports()
        self.sessions = []

    def tearDown(self):
        for s in self.sessions:
            s.end()
        for pid, _, _ in road.processes_within(self.home.data_root):
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        try:
            wait_until(lambda: not road.processes_of_home(self.home.root), "the session's processes to end", 20)
        except AssertionError:
            pass
        self.server.stop()
        self.server_log.close()
        shutil.rmtree(self.scratch, ignore_errors=True)
        self.home.remove()

    def start(self):
        s = road.RoadSession(self.home)
        self.sessions.append(s)
        return s

    def runtime(self, *parts):
        return os.path.join(self.home.data_root, "runtime", *parts)

    def pointer(self):
        with open(self.runtime("active-payload-version")) as f:
            return f.read()

    def config(self):
        with open(os.path.join(self.home.data_root, "desktop-config.json")) as f:
            return json.load(f)

    def service_folders(self):
        """The payload folder each running service works in, by pid file."""
        payloads = os.path.realpath(self.runtime("payloads"))
        folders = {}
        for name in ("analysis.pid", "control-plane.pid", "web.pid"):
            with open(os.path.join(self.home.data_root, "run", name)) as f:
                pid = int(f.read().strip())
            self.assertTrue(road.running(pid), name)
            cwd = os.readlink(f"/proc/{pid}/cwd")
            self.assertTrue(cwd.startswith(payloads + "/"), (name, cwd))
            folders[name] = os.path.relpath(cwd, payloads).split(os.sep)[0]
        return folders

    def assert_services_answer(self):
        config = self.config()
        for key, path in (("analysis_port", "/health"), ("control_plane_port", "/health"), ("web_port", "/")):
            with self.subTest(service=key):
                self.assertEqual(road.http_status(f"http://127.0.0.1:{config[key]}{path}"), 200)

    def test_the_shell_updates_to_a_newer_signed_payload_and_its_services_run_from_it_after_a_restart(self):
        s = self.start()
        s.answer_consent("consent-modal-disable")
        s.wait_for_app_screen()
        s.wait_for_framed_page()
        bundled = self.pointer().strip()
        self.assertTrue(bundled.startswith("bundled-"), bundled)
        self.assertEqual(set(self.service_folders().values()), {bundled})

        answer = s.session.invoke("check_runtime_payload_updates")
        self.assertIn("ok", answer, answer)
        state = answer["ok"]
        self.assertEqual(state["status"], "updated", state)
        self.assertTrue(state["configured"])
        self.assertEqual(state["active_payload_version"], NEWER_VERSION)
        self.assertEqual(state["latest_payload_version"], NEWER_VERSION)
        self.assertIsNone(state["last_error"])
        self.assertEqual(self.pointer(), NEWER_VERSION + "\n")
        with open(self.runtime("runtime-update-state.json")) as f:
            self.assertEqual(json.load(f), state)
        with open(self.runtime("payloads", NEWER_VERSION, "marrowby-payload-metadata.json")) as f:
            self.assertEqual(json.load(f)["payload_version"], NEWER_VERSION)
        for program in ("node", "workspace/.venv/bin/python", "workspace/apps/web/node_modules/next/dist/bin/next"):
            with self.subTest(program=program):
                self.assertTrue(os.access(self.runtime("payloads", NEWER_VERSION, program), os.X_OK))

        # The services keep running from the folder they started in, which
        # the update left in place.
        self.assertEqual(set(self.service_folders().values()), {bundled})
        self.assert_services_answer()
        self.assertTrue(os.path.isdir(self.runtime("payloads", bundled)))

        # The same manifest again changes nothing.
        again = s.session.invoke("check_runtime_payload_updates")["ok"]
        self.assertEqual(again["status"], "up_to_date", again)
        self.assertEqual(again["detail"], f"Runtime payload {NEWER_VERSION} is already installed.")

        log = s.session.log_text()
        notice = ("[runtime-update] Using MARROWBY_RUNTIME_UPDATE_MANIFEST_BASE_URL="
                  f"{self.server.info['manifest_url']}, MARROWBY_RUNTIME_UPDATE_PUBLIC_KEY="
                  f"{json.dumps(self.server.info['public_key'])} from the environment instead of the build settings")
        self.assertEqual(log.count(notice), 1, log)

        shell = s.shell_pid()
        s.session.close_window()
        wait_until(lambda: not road.running(shell), "the shell to exit after its window closed", road.EXIT_LIMIT)
        self.assertEqual(road.processes_within(self.home.data_root), [])

        # The next start keeps the downloaded payload active and runs it.
        s = self.start()
        s.wait_for_app_screen()
        self.assertEqual(s.wait_for_framed_page(), "Running inside the desktop shell.")
        self.assertEqual(self.pointer(), NEWER_VERSION + "\n")
        self.assertEqual(set(self.service_folders().values()), {NEWER_VERSION})
        self.assert_services_answer()
        # A status is its service's latest probe: on a slow machine one may
        # still read "starting" when the page is already shown.
        healthy = [("analysis", "healthy"), ("control-plane", "healthy"), ("web", "healthy")]
        seen = []

        def all_healthy():
            seen[:] = [(r["name"], r["status"]) for r in s.session.invoke("get_service_status")["ok"]]
            return seen == healthy

        try:
            wait_until(all_healthy, "every service to report healthy", road.ROAD_LIMIT)
        except AssertionError:
            self.assertEqual(seen, healthy)


if __name__ == "__main__":
    unittest.main(verbosity=2)
