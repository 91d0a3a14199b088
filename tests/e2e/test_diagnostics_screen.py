"""End-to-end: the diagnostics screen, the update card and online recovery in
the shell's own web view, on the bundled stand-in services.

The window menu's Diagnostics item sends the page the open-diagnostics event;
the screen it opens shows the three services healthy with the pids of their
pid files and the integrations the control plane reports, exports a bundle
whose snapshot carries the stand-in's library counts and this machine's
figures and whose path Copy Path puts on the clipboard, and clears the logs
after a confirmation
that is accepted through WebDriver's alert interface. A service killed from
outside brings the crash toast, whose Restart runs the start-up again. With a
loopback payload server offering a newer signed payload, the card's "Check
for updates" reports it and the next start runs it; with no runtime at all
and a repair manifest served, the error panel offers the payload fix, which
brings the app up. Screenshots of each screen go with the other end-to-end
ones.

The menu item itself is a native GTK menu that WebDriver cannot reach; the
tests send the event it sends.

Nothing leaves the machine: every payload address is on 127.0.0.1, the issue
tracker address is blank, links go to /bin/true.
"""
import http.server
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import threading
import unittest
import urllib.error
import urllib.parse
import urllib.request
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_payload_update as payload  # noqa: E402
import test_startup_road as road  # noqa: E402
from desktop_session import Home, free_port, wait_until, x_clipboard_text  # noqa: E402
from selenium.common.exceptions import WebDriverException  # noqa: E402

NEWER_VERSION = "0.3.0"
SERVICE_PID_FILES = (("analysis", "analysis.pid"), ("control_plane", "control-plane.pid"), ("web", "web.pid"))

# What the screen shows: the service cards, the app update card, the status
# line under the actions and the export dialog.
SCREEN = """
const text = (e) => e ? e.textContent : null;
const status = document.getElementById('export-status');
const update = document.querySelector('#version-card .app-update-card');
return {
  shown: document.getElementById('diagnostics-screen').classList.contains('active'),
  services: Array.from(document.querySelectorAll('#service-cards .service-card')).map(c => ({
    key: c.dataset.service,
    title: text(c.querySelector('.card-title')),
    badge: text(c.querySelector('.status-badge')),
    rows: Array.from(c.querySelectorAll('.card-row')).map(r => r.textContent),
  })),
  statusLine: status && !status.classList.contains('hidden') ? status.textContent : null,
  update: update ? {
    badge: text(update.querySelector('.card-header .status-badge')),
    rows: Array.from(update.querySelectorAll(':scope > .card-row')).map(r => r.textContent),
    detail: text(update.querySelector('.app-update-detail')),
    buttons: Array.from(update.querySelectorAll('.card-actions button')).map(b => b.id),
  } : null,
  exportPath: text(document.getElementById('export-modal-path')),
  integrations: Array.from(document.querySelectorAll('#integrations-card .card-row')).map(r => r.textContent),
  logsSize: text(document.querySelector('#storage-card .storage-item[data-key="logs"] .storage-size')),
};
"""

# Records every badge the update card shows from now on.
RECORD_UPDATE_BADGES = """
const area = document.getElementById('version-card');
const seen = [];
const note = () => {
  const b = area.querySelector('.app-update-card .card-header .status-badge');
  if (b && seen[seen.length - 1] !== b.textContent) seen.push(b.textContent);
};
note();
new MutationObserver(note).observe(area, { childList: true, subtree: true, characterData: true });
window.__updateBadges = seen;
"""

PANEL = """
const e = (id) => document.getElementById(id);
const visible = (id) => !!e(id) && e(id).offsetParent !== null;
return {
  errorShown: visible('startup-error'),
  raw: e('error-raw-message').textContent,
  recovery: visible('recovery-actions') ? e('recovery-status').textContent : null,
  fixes: ['btn-download-shell-fix', 'btn-download-payload-fix'].filter(visible),
  progress: visible('recovery-progress') ? e('recovery-progress-label').textContent : null,
};
"""

# Records what the recovery block says and whether its progress bar shows.
RECORD_RECOVERY = """
const status = document.getElementById('recovery-status');
const progress = document.getElementById('recovery-progress');
const seen = { statuses: [], progressShown: false };
new MutationObserver(() => { seen.statuses.push(status.textContent); }).observe(status, { childList: true, characterData: true, subtree: true });
new MutationObserver(() => { if (!progress.classList.contains('hidden')) seen.progressShown = true; })
  .observe(progress, { attributes: true, attributeFilter: ['class'] });
window.__recovery = seen;
"""


def clean_home(extra=None):
    home = Home()
    for name in list(home.env):
        if name.startswith(("MARROWBY_STANDIN_", "MARROWBY_RUNTIME_UPDATE_")) or name == "MARROWBY_RESOURCE_DIR":
            del home.env[name]
    home.env.update(MARROWBY_AUDIO_OUTPUT="null", MARROWBY_SENTRY_DSN="")
    home.env.update(extra or {})
    return home


def end_home(home, sessions):
    for s in sessions:
        s.end()
    for pid, _, _ in road.processes_within(home.data_root):
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass
    try:
        wait_until(lambda: not road.processes_of_home(home.root), "the session's processes to end", 20)
    except AssertionError:
        pass
    home.remove()


def pid_files(home):
    found = {}
    for key, name in SERVICE_PID_FILES:
        with open(os.path.join(home.data_root, "run", name)) as f:
            found[key] = int(f.read().strip())
    return found


def config_of(home):
    with open(os.path.join(home.data_root, "desktop-config.json")) as f:
        return json.load(f)


def open_diagnostics_from_the_menu(s):
    """What the window menu's Diagnostics item does: the open-diagnostics event.

    Answers once every card is drawn, so that nothing moves under a click.
    """
    answer = s.session.run_async(
        "window.__MARROWBY__.event.emit('marrowby://open-diagnostics').then(() => done({ok: true}),"
        " e => done({err: String(e)}));")
    if "ok" not in answer:
        raise AssertionError(f"the open-diagnostics event was not sent: {answer}")
    wait_until(lambda: s.driver.execute_script(
        "return document.getElementById('diagnostics-screen').classList.contains('active')"
        " && !document.querySelector('#diagnostics-screen .loading-card')"
        " && !!document.getElementById('btn-export-bundle')"
        " && !!document.getElementById('btn-version-check-all')"), "the diagnostics screen's cards", road.ROAD_LIMIT)


def screen_with_healthy_services(s, home):
    """The screen once its three service cards say Healthy with the pids of the pid files."""
    last = []

    def healthy():
        screen = s.driver.execute_script(SCREEN)
        last[:] = [screen]
        if [c["badge"] for c in screen["services"]] != ["Healthy"] * 3:
            return False
        pids = pid_files(home)
        return all(f"PID: {pids[c['key']]}" in c["rows"] for c in screen["services"]) and screen
    try:
        return wait_until(healthy, "three healthy service cards", road.ROAD_LIMIT)
    except AssertionError:
        raise AssertionError(f"the screen shows {last}\n{s.session.log_text()[-3000:]}")


def wait_for_services_healthy(s):
    healthy = [("analysis", "healthy"), ("control-plane", "healthy"), ("web", "healthy")]
    seen = []

    def all_healthy():
        seen[:] = [(r["name"], r["status"]) for r in s.session.invoke("get_service_status")["ok"]]
        return seen == healthy
    try:
        wait_until(all_healthy, "every service to report healthy", road.ROAD_LIMIT)
    except AssertionError:
        raise AssertionError(f"services: {seen}\n{s.session.log_text()}")


def du_bytes(folder):
    """What `du` counts for the regular files under `folder`, in bytes."""
    files = []
    for root, _dirs, names in os.walk(folder):
        files += [os.path.join(root, n) for n in names
                  if os.path.isfile(os.path.join(root, n)) and not os.path.islink(os.path.join(root, n))]
    out = subprocess.run(["du", "-cb", "--apparent-size", "--", *files], check=True,
                         capture_output=True, text=True).stdout
    return int(out.strip().splitlines()[-1].split()[0])


class DiagnosticsScreenTest(unittest.TestCase):
    """One shell on the bundled payload, its diagnostics screen opened from the menu."""

    @classmethod
    def setUpClass(cls):
        cls.home = clean_home({
            "MARROWBY_RUNTIME_UPDATE_MANIFEST_URL": f"http://127.0.0.1:{free_port()}/payload-manifest.json",
        })
        cls.sessions = []
        try:
            s = road.RoadSession(cls.home)
            cls.sessions.append(s)
            s.answer_consent("consent-modal-disable")
            s.wait_for_app_screen()
            s.wait_for_framed_page()
            cls.s = s
        except BaseException:
            end_home(cls.home, cls.sessions)
            raise

    @classmethod
    def tearDownClass(cls):
        end_home(cls.home, cls.sessions)

    def snapshot(self):
        answer = self.s.session.invoke("get_diagnostics")
        self.assertIn("ok", answer, answer)
        return answer["ok"]

    def library_counts(self):
        path = os.path.join(self.home.data_root, "db", "reel_hall.sqlite3")
        con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
        try:
            return {table: con.execute(f"SELECT COUNT(*) FROM {table}").fetchone()[0]
                    for table in ("jams", "tracks", "segments")}
        finally:
            con.close()

    def open_screen(self):
        open_diagnostics_from_the_menu(self.s)
        return screen_with_healthy_services(self.s, self.home)

    def test_the_menu_opens_the_screen_with_the_services_their_pids_the_library_and_the_machine(self):
        screen = self.open_screen()
        pids = pid_files(self.home)
        config = config_of(self.home)
        ports = {"analysis": config["analysis_port"], "control_plane": config["control_plane_port"],
                 "web": config["web_port"]}
        self.assertEqual([c["key"] for c in screen["services"]], ["analysis", "control_plane", "web"])
        self.assertEqual([c["title"] for c in screen["services"]],
                         ["Analysis service", "Control-Plane service", "UX service"])
        for card in screen["services"]:
            with self.subTest(service=card["key"]):
                self.assertTrue(road.running(pids[card["key"]]))
                self.assertEqual(card["rows"][:2], [f"Port: {ports[card['key']]}", f"PID: {pids[card['key']]}"])
        self.s.screenshot("06-diagnostics-screen.png")
        # The page fetched the control plane's capabilities from its own
        # origin (the stand-in's defaults: Producer Pal up, AbletonOSC down).
        self.assertEqual(screen["integrations"][1:], ["Producer Pal:Up / Working", "AbletonOSC:Offline"])

        # The screen draws the snapshot's services; the library and machine
        # sections of the same snapshot are what the bundle carries.
        snapshot = self.snapshot()
        counts = self.library_counts()
        self.assertGreater(counts["tracks"], 0, "the stand-in filled no library")
        library = snapshot["library"]
        self.assertEqual((library["jam_count"], library["track_count"], library["segment_count"]),
                         (counts["jams"], counts["tracks"], counts["segments"]))
        machine = snapshot["machine"]
        self.assertEqual(machine["logical_cores"], os.cpu_count())
        with open("/proc/meminfo") as f:
            mem_total_kib = next(int(line.split()[1]) for line in f if line.startswith("MemTotal:"))
        self.assertEqual(machine["total_memory_bytes"], mem_total_kib * 1024)
        self.assertEqual({key: snapshot[key]["pid"] for key in pids}, pids)

    def test_export_shows_the_path_of_a_zip_that_unzip_accepts(self):
        self.open_screen()
        self.s.click("btn-export-bundle")
        path = wait_until(lambda: self.s.driver.execute_script(SCREEN)["exportPath"], "the export dialog")
        self.s.screenshot("07-diagnostics-export-dialog.png")
        self.assertTrue(os.path.isabs(path), path)
        self.assertEqual(os.path.basename(path), "marrowby-diagnostics.zip")
        self.assertTrue(os.path.isfile(path), path)
        self.addCleanup(shutil.rmtree, os.path.dirname(path), True)
        tested = subprocess.run(["unzip", "-t", path], capture_output=True, text=True)
        self.assertEqual(tested.returncode, 0, tested.stdout + tested.stderr)
        self.assertEqual(self.s.driver.execute_script(SCREEN)["statusLine"], f"Exported to: {path}")

        # The bundle's snapshot is this shell's: its services, its library,
        # this machine.
        with zipfile.ZipFile(path) as bundle:
            stored = json.loads(bundle.read("diagnostics.json"))
        self.assertEqual({key: stored[key]["pid"] for key, _ in SERVICE_PID_FILES}, pid_files(self.home))
        self.assertEqual([stored[key]["status"] for key, _ in SERVICE_PID_FILES], ["Healthy"] * 3)
        counts = self.library_counts()
        self.assertEqual((stored["library"]["jam_count"], stored["library"]["track_count"]),
                         (counts["jams"], counts["tracks"]))
        self.assertEqual(stored["machine"]["logical_cores"], os.cpu_count())

        # Copy Path writes the system's clipboard, as the click allows it to.
        self.s.driver.execute_script("""
          const copy = document.getElementById('export-modal-copy');
          window.__copyTexts = [];
          new MutationObserver(() => window.__copyTexts.push(copy.textContent))
            .observe(copy, { childList: true, characterData: true, subtree: true });""")
        self.s.click("export-modal-copy")
        wait_until(lambda: "Copied!" in self.s.driver.execute_script("return window.__copyTexts"),
                   "the copy to be confirmed")
        self.assertEqual(x_clipboard_text(), path)

        self.s.click("export-modal-done")
        wait_until(lambda: self.s.driver.execute_script(SCREEN)["exportPath"] is None, "the export dialog to close")

    def test_clearing_logs_after_the_confirmation_reports_the_freed_bytes(self):
        self.open_screen()
        logs = os.path.join(self.home.data_root, "logs")
        os.makedirs(os.path.join(logs, "old"), exist_ok=True)
        # Large enough for the whole megabytes the status line counts.
        with open(os.path.join(logs, "old", "browser-console.log.1"), "wb") as f:
            f.write(b"x" * (3 * 1048576))
        wait_until(lambda: self.s.driver.execute_script(SCREEN)["logsSize"] not in (None, "0 B"),
                   "the storage card's logs entry")
        # The storage card lies below the fold; a person scrolls down to it.
        self.s.driver.execute_script(
            "document.getElementById('btn-clean-logs-inline').scrollIntoView({block: 'center'});")
        self.s.settle()
        before = du_bytes(logs)

        self.s.click("btn-clean-logs-inline")
        alert = wait_until(lambda: self._alert(), "the confirmation")
        self.assertEqual(alert.text, "Clear logs? This deletes local service logs. Useful when logs grow large.")
        alert.accept()

        expected = f"Cleared logs (freed {round(before / 1048576)} MB)."
        wait_until(lambda: self.s.driver.execute_script(SCREEN)["statusLine"] == expected,
                   f"the status line {expected!r}")
        self.assertEqual(sorted(os.listdir(logs)), ["analysis-api.log", "control-plane.log", "web-ui.log"])
        self.s.screenshot("08-diagnostics-logs-cleared.png")
        # The services ran on.
        self.assertTrue(all(road.running(pid) for pid in pid_files(self.home).values()))

    def test_a_killed_service_shows_the_crash_toast_whose_restart_brings_the_services_back(self):
        s = self.s
        # On the diagnostics screen, which polls the services' status: the
        # status snapshot that finds the exit first (asked for at once here)
        # leaves it to the crash monitor, which still reports it, once.
        self.open_screen()
        s.driver.execute_script(
            "window.__exits = []; window.__MARROWBY__.listen('marrowby://service-exited', e => window.__exits.push(e.payload));")
        killed = pid_files(self.home)["web"]
        os.kill(killed, 9)
        wait_until(lambda: not road.running(killed), "the killed service to end")
        web = s.session.invoke("get_service_status")["ok"][2]
        self.assertIn(web["status"], ("failed", "stopped"), web)
        toast = wait_until(lambda: s.driver.execute_script(
            "const t = document.getElementById('crash-toast');"
            "return t && t.querySelector('.crash-toast-message').textContent;"), "the crash toast", road.ROAD_LIMIT)
        self.assertEqual(s.driver.execute_script("return window.__exits"),
                         [{"service": "web", "exit_code": 137, "was_busy": False}])
        self.assertEqual(toast, "web service stopped unexpectedly (exit code 137).")
        s.screenshot("09-crash-toast.png")

        s.click("crash-restart-btn")
        s.wait_for_app_screen()
        self.assertEqual(s.wait_for_framed_page(), "Running inside the desktop shell.")
        wait_for_services_healthy(s)
        pids = pid_files(self.home)
        self.assertNotEqual(pids["web"], killed)
        self.assertTrue(all(road.running(pid) for pid in pids.values()), pids)
        self.assertIsNone(s.driver.execute_script("return document.getElementById('crash-toast')"))

    def _alert(self):
        try:
            alert = self.s.driver.switch_to.alert
            alert.text  # noqa: B018 - raises while no prompt is open
            return alert
        except WebDriverException:
            return None


class GatedPayloadSite:
    """A loopback door to the payload server: 503 until opened, and every
    request held back while it is not released.

    The page's background check runs by itself soon after the services are
    healthy; keeping the door shut until it has failed leaves the newer
    payload for the card's "Check for updates" to find. Holding the requests
    keeps a download in progress for as long as the test looks at it.
    """

    def __init__(self, upstream_base):
        upstream = urllib.parse.urlsplit(upstream_base)
        self.upstream = f"{upstream.scheme}://{upstream.netloc}"
        self.open = threading.Event()
        self.release = threading.Event()
        self.release.set()
        self.held = threading.Event()
        site = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if not site.open.is_set():
                    self.send_error(503)
                    return
                if not site.release.is_set():
                    site.held.set()
                    site.release.wait(road.ROAD_LIMIT)
                request = urllib.request.Request(site.upstream + self.path)
                if self.headers.get("Range"):
                    request.add_header("Range", self.headers["Range"])
                try:
                    with urllib.request.urlopen(request, timeout=30) as answer:
                        status, headers, body = answer.status, answer.headers, answer.read()
                except urllib.error.HTTPError as e:
                    status, headers, body = e.code, e.headers, e.read()
                self.send_response(status)
                for name in ("Content-Type", "Content-Range", "Accept-Ranges"):
                    if headers.get(name):
                        self.send_header(name, headers[name])
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.base_url = urllib.parse.urlunsplit(
            upstream._replace(netloc=f"127.0.0.1:{self.server.server_address[1]}"))

    def stop(self):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


class ServedPayloadTest(unittest.TestCase):
    """A shell whose payload manifest is served by the stand-in on loopback."""

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="marrowby-e2e-diagnostics-screen-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        server_log = open(os.path.join(self.scratch, "payload-server.log"), "w")
        self.addCleanup(server_log.close)
        self.server = payload.PayloadServerProcess(
            payload.build_newer_payload(self.scratch, NEWER_VERSION), NEWER_VERSION, payload.CHUNK_BYTES, server_log)
        self.addCleanup(self.server.stop)
        self.sessions = []

    def make_home(self, base_url, extra=None):
        self.home = clean_home({
            "MARROWBY_RUNTIME_UPDATE_MANIFEST_BASE_URL": base_url,
            "MARROWBY_RUNTIME_UPDATE_PUBLIC_KEY": self.server.info["public_key"],
            **(extra or {}),
        })
        self.addCleanup(lambda: end_home(self.home, self.sessions))

    def start(self):
        s = road.RoadSession(self.home)
        self.sessions.append(s)
        return s

    def update_state(self):
        try:
            with open(os.path.join(self.home.data_root, "runtime", "runtime-update-state.json")) as f:
                return json.load(f)
        except (FileNotFoundError, json.JSONDecodeError):
            return None

    def service_folders(self):
        payloads = os.path.realpath(os.path.join(self.home.data_root, "runtime", "payloads"))
        folders = set()
        for pid in pid_files(self.home).values():
            cwd = os.readlink(f"/proc/{pid}/cwd")
            self.assertTrue(cwd.startswith(payloads + "/"), cwd)
            folders.add(os.path.relpath(cwd, payloads).split(os.sep)[0])
        return folders

    def test_check_for_updates_reports_the_newer_payload_and_the_next_start_runs_it(self):
        door = GatedPayloadSite(self.server.info["base_url"])
        self.addCleanup(door.stop)
        self.make_home(door.base_url)
        s = self.start()
        s.answer_consent("consent-modal-disable")
        s.wait_for_app_screen()
        s.wait_for_framed_page()
        bundled = self.service_folders()
        self.assertEqual(len(bundled), 1)
        self.assertTrue(next(iter(bundled)).startswith("bundled-"), bundled)

        # The background check finds the door shut.
        wait_until(lambda: (self.update_state() or {}).get("status") == "error",
                   "the background check to fail on the shut door", road.ROAD_LIMIT)
        door.open.set()

        open_diagnostics_from_the_menu(s)
        screen = wait_until(lambda: (lambda sc: sc["update"] and sc)(s.driver.execute_script(SCREEN)),
                            "the app update card")
        self.assertIn("btn-version-check-all", screen["update"]["buttons"])
        s.driver.execute_script(RECORD_UPDATE_BADGES)
        s.click("btn-version-check-all")

        def reported():
            line = s.driver.execute_script(SCREEN)["statusLine"]
            return line and line.startswith(("App update ", "Update check failed")) and line
        line = wait_until(reported, "the check's report", road.ROAD_LIMIT)
        self.assertEqual(line, f"App update updated. {self.update_state()['detail']}", line)
        self.assertEqual(self.update_state()["latest_payload_version"], NEWER_VERSION)

        def ready():
            card = s.driver.execute_script(SCREEN)["update"]
            return card and card["badge"] == "Ready" and card
        card = wait_until(ready, "the update card to say Ready")
        self.assertIn(f"Target version:{NEWER_VERSION}", card["rows"])
        self.assertEqual(card["detail"], f"Version {NEWER_VERSION} is ready. Restart to apply.")
        self.assertIn("btn-app-update-restart", card["buttons"])
        badges = s.driver.execute_script("return window.__updateBadges")
        self.assertEqual(badges[-1], "Ready", badges)
        self.assertIn("Checking", badges, badges)
        s.screenshot("10-diagnostics-update-card-ready.png")
        # The running services stay on the folder they started in.
        self.assertEqual(self.service_folders(), bundled)

        shell = s.shell_pid()
        s.session.close_window()
        wait_until(lambda: not road.running(shell), "the shell to exit after its window closed", road.EXIT_LIMIT)

        s = self.start()
        s.wait_for_app_screen()
        s.wait_for_framed_page()
        self.assertEqual(self.service_folders(), {NEWER_VERSION})
        wait_for_services_healthy(s)

    def test_the_error_panel_offers_the_payload_fix_and_the_fix_brings_the_app_up(self):
        # No payload where the shell looks: the runtime cannot be prepared.
        resources = os.path.join(self.scratch, "resources")
        os.makedirs(resources)
        door = GatedPayloadSite(self.server.info["base_url"])
        self.addCleanup(door.stop)
        door.open.set()
        self.make_home(door.base_url, {"MARROWBY_RESOURCE_DIR": resources})
        s = self.start()
        s.answer_consent("consent-modal-disable")

        def offered():
            panel = s.driver.execute_script(PANEL)
            return panel["errorShown"] and panel["fixes"] and panel
        panel = wait_until(offered, "the error panel's repair offer", road.ROAD_LIMIT)
        self.assertEqual(panel["raw"], road.FAILED_START)
        self.assertEqual(panel["fixes"], ["btn-download-payload-fix"])
        self.assertEqual(panel["recovery"], f"An alternate repair {NEWER_VERSION} is available.")
        s.screenshot("11-recovery-offer.png")

        s.driver.execute_script(RECORD_RECOVERY)
        # The repair's requests are held back (well within its client's
        # 30 s limit), so the download is under way while the panel is read.
        door.release.clear()
        s.click("btn-download-payload-fix")
        wait_until(door.held.is_set, "the repair to ask the payload server", road.ROAD_LIMIT)
        panel = s.driver.execute_script(PANEL)
        self.assertEqual(panel["progress"], "Downloading...", panel)
        self.assertEqual(panel["recovery"],
                         f"Downloading alternate repair {NEWER_VERSION}... This may take several minutes.")
        self.assertTrue(s.driver.execute_script("return document.getElementById('btn-download-payload-fix').disabled"))
        s.screenshot("12-recovery-progress.png")
        door.release.set()

        wait_until(lambda: not s.state()["errorShown"], "the error panel to close", road.ROAD_LIMIT)
        s.wait_for_app_screen()
        self.assertEqual(s.wait_for_framed_page(), "Running inside the desktop shell.")
        seen = s.driver.execute_script("return window.__recovery")
        self.assertTrue(seen["progressShown"], seen)
        self.assertEqual(seen["statuses"][:1],
                         [f"Downloading alternate repair {NEWER_VERSION}... This may take several minutes."], seen)
        self.assertIn("Alternate repair downloaded. Retrying startup...", seen["statuses"], seen)

        self.assertEqual(self.service_folders(), {NEWER_VERSION})
        wait_for_services_healthy(s)
        self.assertEqual(self.update_state()["active_payload_version"], NEWER_VERSION)


if __name__ == "__main__":
    unittest.main(verbosity=2)
