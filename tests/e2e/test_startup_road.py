"""End-to-end tests of the start-up page's main road in the shell's own web view.

A fresh data root, the shell built by `make`, the bundled stand-in payload and
its three real services on loopback: the start-up screen walks its steps to
the framed stand-in web UI, the framed page reaches the allowlisted commands
and no others, closing the window stops every service, and a start without a
payload ends in the error panel. Each screen is saved as a PNG in the build
folder's `screenshots` (MARROWBY_SCREENSHOT_DIR overrides it) for a person to
look at.

Nothing here leaves the machine: the payload manifest points at a closed
loopback port, the issue tracker address is blank, links go to /bin/true.
"""
import json
import os
import re
import shutil
import sys
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import DesktopSession, Home, desktop_binary, free_port, running, wait_until  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.common.exceptions import WebDriverException  # noqa: E402

# One start of the services takes well under a second on an idle machine;
# these limits only bound a stuck run on a loaded one.
ROAD_LIMIT = 90.0
EXIT_LIMIT = 60.0

FAILED_START = "No runtime payload is available. Bundle a payload.tar.gz or configure the runtime updater."

# The texts a person may see under the steps between the consent dialog and
# the app screen, besides the fixed ones the road passes in order.
HEALTH_PROGRESS = re.compile(r"^(Setting up UI\.\.\.|Waiting for (analysis|control plane|web UI)"
                             r"(, (control plane|web UI))*\.\.\.)$")
ROAD_STATUSES = ["Initializing...", "Starting services...", "Preparing runtime...", "Almost there..."]
FINAL_STEPS = [
    ["prepare-runtime", "done", "Preparing runtime"],
    ["services", "done", "Starting services"],
    ["healthy", "done", "Warming up"],
]

# Records every status text and every drawing of the step list from now on.
# Each drawing puts new nodes in place, so the added nodes of each mutation
# record hold exactly what was shown, even when two drawings come in one task.
RECORD_ROAD = """
const status = document.getElementById('startup-status');
const steps = document.getElementById('startup-steps');
const rowsOf = (nodes) => nodes.filter(n => n.nodeType === 1 && n.classList.contains('step'))
  .map(n => [n.dataset.step, n.className.replace(/^step /, ''), n.querySelector('.step-label').textContent]);
const road = { statuses: [status.textContent], steps: [rowsOf(Array.from(steps.children))] };
new MutationObserver(records => {
  for (const r of records) for (const n of r.addedNodes) if (n.nodeType === 3) road.statuses.push(n.data);
}).observe(status, { childList: true });
new MutationObserver(records => {
  for (const r of records) if (r.addedNodes.length) road.steps.push(rowsOf(Array.from(r.addedNodes)));
}).observe(steps, { childList: true });
window.__road = road;
"""

# Installs a one-shot guard for the next pointer click and answers the centre
# of element arguments[0]: the click's events reach the page only when they
# land on that element (or inside it); otherwise they are stopped before any
# handler of the page sees them. window.__marrowbyClickGuard.outcome then
# reads "hit" or "missed".
CLICK_GUARD = """
const id = arguments[0];
const types = ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'click'];
const state = { outcome: null };
const guard = (event) => {
  const onTarget = event.target instanceof Element && event.target.closest('#' + CSS.escape(id)) !== null;
  if (!onTarget) {
    event.stopImmediatePropagation();
    event.preventDefault();
  }
  if (event.type === 'click') {
    for (const type of types) window.removeEventListener(type, guard, true);
    state.outcome = onTarget ? 'hit' : 'missed';
  }
};
if (window.__marrowbyClickGuard) window.__marrowbyClickGuard.dispose();
state.dispose = () => { for (const type of types) window.removeEventListener(type, guard, true); };
for (const type of types) window.addEventListener(type, guard, true);
window.__marrowbyClickGuard = state;
const r = document.getElementById(id).getBoundingClientRect();
return [r.left + r.width / 2, r.top + r.height / 2];
"""

SCREEN_STATE = """
const shown = (id) => { const e = document.getElementById(id); return !!e && !e.classList.contains('hidden'); };
return {
  screens: Array.from(document.querySelectorAll('.screen.active')).map(e => e.id),
  status: document.getElementById('startup-status').textContent,
  consent: !!document.getElementById('consent-modal'),
  errorShown: shown('startup-error'),
  frame: document.getElementById('web-frame').getAttribute('src'),
};
"""


def screenshot_dir():
    chosen = os.environ.get("MARROWBY_SCREENSHOT_DIR")
    path = chosen or os.path.join(os.path.dirname(desktop_binary()), "screenshots")
    os.makedirs(path, exist_ok=True)
    return path


def processes_within(folder):
    """Live processes whose working folder or command line lies in `folder`."""
    folder = os.path.realpath(folder)
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or not running(int(entry)):
            continue
        try:
            cwd = os.readlink(f"/proc/{entry}/cwd")
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if cwd == folder or cwd.startswith(folder + "/") or folder in cmdline:
            found.append((int(entry), cwd, cmdline.strip()))
    return found


def processes_of_home(root):
    """Live processes started with HOME=root (the driver, the shell, WebKit's helpers)."""
    marker = b"HOME=" + root.encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or not running(int(entry)):
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if marker in f.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            continue
    return found


def children_of(pid):
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        if parent == pid:
            kids.append(int(entry))
    return kids


def http_status(url):
    try:
        with urllib.request.urlopen(url, timeout=2) as answer:
            return answer.status
    except urllib.error.HTTPError as e:
        return e.code


class RoadSession:
    """A desktop session plus what a person does on the start-up page.

    WebKit's WebDriver places pointer input in device pixels while the page
    is zoomed, so clicks go through `click`, which scales the element's
    centre by the zoom the page is shown at; the click then reaches the page
    as a real pointer event on that element. Animations of the top page are
    let finish first, as a person would wait for a dialog to come to rest.
    """

    def __init__(self, home, binary=None):
        self.session = DesktopSession(home, binary)
        self.driver = self.session.driver
        self.home = home
        size = self.session.invoke("window:inner_size")["ok"]
        self.zoom = size["width"] / self.driver.execute_script("return window.innerWidth")

    def state(self):
        return self.driver.execute_script(SCREEN_STATE)

    def click(self, element_id, in_frame=False):
        """Clicks the element with the pointer, as a person would. The page can
        redraw between the look at where the element is and the click (the
        diagnostics screen redraws its cards every few seconds, and a slow
        machine widens that gap), so a guard in the page lets the click through
        only when it lands on the element, and a click that would have landed
        elsewhere is swallowed and tried again."""
        d = self.driver
        deadline = time.monotonic() + 30.0
        while True:
            # A dialog still sliding in would move away from the pointer.
            self.settle()
            if in_frame:
                d.switch_to.frame(d.find_element(By.ID, "web-frame"))
                x, y = d.execute_script(CLICK_GUARD, element_id)
                d.switch_to.default_content()
                fx, fy = d.execute_script(
                    "const f = document.getElementById('web-frame'); const r = f.getBoundingClientRect();"
                    "return [r.left + f.clientLeft, r.top + f.clientTop];")
                x, y = x + fx, y + fy
            else:
                x, y = d.execute_script(CLICK_GUARD, element_id)
            actions = ActionChains(d)
            actions.w3c_actions.pointer_action.move_to_location(round(x * self.zoom), round(y * self.zoom))
            actions.w3c_actions.pointer_action.click()
            actions.perform()
            try:
                landed = wait_until(lambda: self._click_outcome(in_frame), "the click to arrive", 10.0)
            except AssertionError:
                # The element went away between press and release: no click
                # reached the page.
                landed = "missed"
            if landed == "hit":
                return
            if time.monotonic() > deadline:
                raise AssertionError(f"every click missed #{element_id}: the page kept moving it")

    def _click_outcome(self, in_frame):
        """"hit" or "missed" once the guarded click arrived, else None. A
        dialog that the click opened blocks the page's script: it counts as a
        hit."""
        d = self.driver
        try:
            d.switch_to.alert.text  # noqa: B018 - raises while no prompt is open
            return "hit"
        except WebDriverException:
            pass
        if in_frame:
            d.switch_to.frame(d.find_element(By.ID, "web-frame"))
        try:
            return d.execute_script("return window.__marrowbyClickGuard && window.__marrowbyClickGuard.outcome")
        finally:
            if in_frame:
                d.switch_to.default_content()

    def settle(self):
        """Waits for running animations (the dialog's fade-in) to finish."""
        wait_until(lambda: self.driver.execute_script(
            "return document.getAnimations().every(a => a.playState !== 'running' || a.effect"
            " && a.effect.getComputedTiming().iterations === Infinity)"), "animations to finish")

    def screenshot(self, name):
        self.settle()
        # The snapshot shows the last painted frame: let the latest changes paint.
        self.session.run_async("requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
        path = os.path.join(screenshot_dir(), name)
        self.driver.save_screenshot(path)
        return path

    def answer_consent(self, button_id, screenshot=None):
        """Waits for the first-run consent dialog and answers it with a click."""
        wait_until(lambda: self.state()["consent"], "the consent dialog", ROAD_LIMIT)
        self.driver.execute_script(RECORD_ROAD)
        if screenshot:
            self.screenshot(screenshot)
        self.click(button_id)
        wait_until(lambda: not self.state()["consent"], "the consent dialog to close")

    def road(self):
        return self.driver.execute_script("return window.__road")

    def wait_for_app_screen(self):
        def shown():
            state = self.state()
            if state["errorShown"]:
                raise AssertionError(f"start-up failed: {state['status']}\n{self.session.log_text()}")
            return state["screens"] == ["app-screen"] and state
        return wait_until(shown, "the app screen", ROAD_LIMIT)

    def in_frame(self, script, *args):
        d = self.driver
        d.switch_to.frame(d.find_element(By.ID, "web-frame"))
        try:
            return d.execute_script(script, *args)
        finally:
            d.switch_to.default_content()

    def wait_for_framed_page(self):
        def loaded():
            try:
                return self.in_frame(
                    "const b = document.getElementById('bridge');"
                    "return document.readyState === 'complete' && !!b && !b.hidden"
                    " && document.getElementById('mode').textContent")
            except WebDriverException:
                return False  # the frame is still between documents
        return wait_until(loaded, "the framed web UI", ROAD_LIMIT)

    def type_in_frame(self, element_id, text):
        d = self.driver
        d.switch_to.frame(d.find_element(By.ID, "web-frame"))
        try:
            box = d.find_element(By.ID, element_id)
            box.clear()
            box.send_keys(text)
        finally:
            d.switch_to.default_content()

    def framed_answers(self):
        return self.in_frame(
            "return Array.from(document.querySelectorAll('#answers li'))"
            ".map(li => [li.dataset.cmd, li.dataset.outcome, li.querySelector('pre').textContent]);")

    def call_from_frame(self, button_id, command=None):
        """Clicks a bridge button in the framed page; answers its listed answer."""
        before = len(self.framed_answers())
        if command is not None:
            self.type_in_frame("command", command)
        self.click(button_id, in_frame=True)

        def answered():
            answers = self.framed_answers()
            return len(answers) > before and answers[before][1] != "pending" and answers[before]
        return wait_until(answered, f"the framed page's answer after {button_id} {command or ''}")

    def shell_pid(self):
        def program(pid):
            try:
                return os.path.basename(os.readlink(f"/proc/{pid}/exe"))
            except OSError:
                return None
        kids = [p for p in children_of(self.session.driver_process.pid) if program(p) == "marrowby-desktop"]
        if len(kids) != 1:
            raise AssertionError(f"expected one marrowby-desktop under the driver, found {kids}")
        return kids[0]

    def end(self):
        self.session.end()


class StartupRoadTest(unittest.TestCase):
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
        self.home.use_own_ports()
        self.sessions = []

    def tearDown(self):
        for s in self.sessions:
            s.end()
        # Services that outlived a failed test must not outlive the test run.
        for pid, _, _ in processes_within(self.home.data_root):
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        # WebKit's helper processes write their caches until they are gone;
        # removing the folder before that would leave a new one behind.
        try:
            wait_until(lambda: not processes_of_home(self.home.root), "the session's processes to end", 20)
        except AssertionError:
            pass
        self.home.remove()

    def start(self, binary=None):
        s = RoadSession(self.home, binary)
        self.sessions.append(s)
        return s

    def pid_files(self):
        run = os.path.join(self.home.data_root, "run")
        if not os.path.isdir(run):
            return {}
        found = {}
        for name in sorted(os.listdir(run)):
            with open(os.path.join(run, name)) as f:
                found[name] = int(f.read().strip())
        return found

    def config(self):
        with open(os.path.join(self.home.data_root, "desktop-config.json")) as f:
            return json.load(f)

    def assert_road_texts(self, road, first="Initializing..."):
        statuses = road["statuses"]
        fixed = [t for t in statuses if not HEALTH_PROGRESS.match(t)]
        self.assertEqual(fixed, [first] + ROAD_STATUSES[1:] + ["Ready"], statuses)
        # The health texts come only while the services warm up.
        warming = statuses[statuses.index("Almost there..."):-1]
        self.assertTrue(all(t == "Almost there..." or HEALTH_PROGRESS.match(t) for t in warming), statuses)
        self.assertEqual(road["steps"][-1], FINAL_STEPS, road["steps"])
        for drawing in road["steps"]:
            self.assertFalse([row for row in drawing if row[1] == "failed"], road["steps"])
            self.assertTrue({row[2] for row in drawing} <= {row[2] for row in FINAL_STEPS}, drawing)

    def test_the_start_up_screen_walks_its_steps_to_the_framed_web_ui(self):
        # The web UI answers its health only after a while, so the screen can
        # be seen with the other two services up and the last one warming.
        self.home.env["MARROWBY_STANDIN_WEB_HEALTH_DELAY_SECONDS"] = "6"
        s = self.start()
        first = s.state()
        self.assertEqual(first["screens"], ["startup-screen"])
        self.assertEqual(first["frame"], None)
        s.answer_consent("consent-modal-disable", screenshot="01-startup-consent.png")

        def warming():
            road = s.road()
            drawn = road["steps"][-1]
            return (road["statuses"][-1] == "Setting up UI..." and
                    [row[:2] for row in drawn] == [["prepare-runtime", "done"], ["services", "done"],
                                                   ["healthy", "active"]])
        wait_until(warming, "the start-up screen to wait for the web UI alone", ROAD_LIMIT)
        s.screenshot("02-startup-warming-up.png")

        state = s.wait_for_app_screen()
        url = re.match(r"^http://127\.0\.0\.1:(\d+)/\?desktop=1&desktopToken=([0-9a-f-]{36})$", state["frame"])
        self.assertIsNotNone(url, state["frame"])
        self.assertEqual(int(url.group(1)), self.config()["web_port"])
        self.assertEqual(s.wait_for_framed_page(), "Running inside the desktop shell.")
        s.screenshot("03-app-web-ui.png")

        self.assert_road_texts(s.road())
        self.assertIn("Setting up UI...", s.road()["statuses"])
        self.assertFalse(self.config()["issue_reporting_opt_in"])

    def test_the_framed_web_ui_reaches_allowlisted_commands_and_no_others(self):
        s = self.start()
        s.answer_consent("consent-modal-accept")
        s.wait_for_app_screen()
        s.wait_for_framed_page()
        services = self.pid_files()
        self.assertEqual(sorted(services), ["analysis.pid", "control-plane.pid", "web.pid"])

        # The dialog's choice comes back through the bridge and shows in the page.
        self.assertEqual(s.call_from_frame("ask-consent"), ["get_issue_reporting_consent", "result", "true"])
        cmd, outcome, text = s.call_from_frame("ask")
        self.assertEqual((cmd, outcome), ("audio_get_status", "result"), text)
        status = json.loads(text)
        self.assertEqual((status["phase"], status["playing"]), ("idle", False), status)
        # An allowlisted command's own refusal passes through unchanged.
        self.assertEqual(s.call_from_frame("call", "set_issue_reporting_consent"),
                         ["set_issue_reporting_consent", "error",
                          "Error: invalid args `enabled` for command `set_issue_reporting_consent`: "
                          "command set_issue_reporting_consent missing required key enabled"])

        for refused in ["get_startup_info", "stop_services", "restart_app", "start_services", "no_such_command"]:
            with self.subTest(command=refused):
                self.assertEqual(s.call_from_frame("call", refused),
                                 [refused, "error", "Error: unauthorized command"])
        s.screenshot("04-app-bridge-answers.png")

        # None of the refused commands ran: the same services still serve and
        # the window still shows the web UI.
        self.assertEqual(self.pid_files(), services)
        self.assertTrue(all(running(pid) for pid in services.values()), services)
        self.assertEqual(http_status(f"http://127.0.0.1:{self.config()['web_port']}/"), 200)
        self.assertEqual(s.state()["screens"], ["app-screen"])
        self.assertTrue(self.config()["issue_reporting_opt_in"])

    def test_the_audio_module_loads_with_the_web_ui_and_not_before(self):
        def mapped(pid):
            with open(f"/proc/{pid}/maps") as f:
                return {os.path.basename(line.split()[-1]) for line in f if "/" in line}

        def audio_libraries(pid):
            return sorted(n for n in mapped(pid)
                          if n == "marrowby-audio.so" or n.startswith(("libavcodec", "libportaudio")))

        s = self.start()
        # The start-up page is up and waits for the consent: no audio yet.
        wait_until(lambda: s.state()["consent"], "the consent dialog", ROAD_LIMIT)
        pid = s.shell_pid()
        self.assertEqual(audio_libraries(pid), [])

        s.answer_consent("consent-modal-accept")
        s.wait_for_app_screen()
        s.wait_for_framed_page()
        # The page asked for the web UI's address: the module loads beside it.
        wait_until(lambda: len(audio_libraries(pid)) == 3, "the audio module and its libraries", ROAD_LIMIT)
        # The framed web UI's audio commands reach the engine.
        cmd, outcome, text = s.call_from_frame("ask")
        self.assertEqual((cmd, outcome), ("audio_get_status", "result"), text)
        self.assertEqual(json.loads(text)["message"], "idle")
        self.assertEqual(s.call_from_frame("call", "audio_play"),
                         ["audio_play", "error", "Error: No native audio tracks are loaded"])
        cmd, outcome, text = s.call_from_frame("ask")
        self.assertEqual(json.loads(text)["message"], "error: No native audio tracks are loaded", text)

    def test_a_damaged_audio_module_fails_only_the_audio_commands(self):
        # The shell beside its audio module cut short, as an interrupted copy
        # leaves it: mapped, it would end the window at its first touch.
        build = os.path.dirname(desktop_binary())
        shell = os.path.join(self.home.root, "shell")
        os.makedirs(shell)
        binary = os.path.join(shell, "marrowby-desktop")
        shutil.copy(desktop_binary(), binary)
        with open(os.path.join(build, "marrowby-audio.so"), "rb") as f:
            cut = f.read(64 * 1024)
        module = os.path.join(shell, "marrowby-audio.so")
        with open(module, "wb") as f:
            f.write(cut)
        self.home.env["MARROWBY_RESOURCE_DIR"] = os.path.join(build, "resources")

        s = self.start(binary)
        s.answer_consent("consent-modal-accept")
        s.wait_for_app_screen()
        self.assertEqual(s.wait_for_framed_page(), "Running inside the desktop shell.")
        pid = s.shell_pid()
        # The page asked for the web UI's address: the module was looked at
        # and refused, and the window goes on.
        log = os.path.join(self.home.data_root, "logs", "native-audio.log")

        def refusal():
            if not os.path.exists(log):
                return None
            with open(log) as f:
                return next((line for line in f if "manager_init_failed" in line), None)
        line = wait_until(refusal, "the audio module's refusal in the audio log", ROAD_LIMIT)
        self.assertIn(f"Failed to load the audio back end: {module} is damaged: its LOAD segment", line)
        self.assertTrue(running(pid))
        cmd, outcome, text = s.call_from_frame("ask")
        self.assertEqual((cmd, outcome), ("audio_get_status", "result"), text)
        self.assertEqual(s.call_from_frame("call", "audio_play"),
                         ["audio_play", "error", "Error: No native audio tracks are loaded"])
        self.assertEqual(s.call_from_frame("ask-consent"), ["get_issue_reporting_consent", "result", "true"])
        self.assertEqual(s.state()["screens"], ["app-screen"])
        self.assertTrue(running(pid))

    def test_the_framed_web_ui_cannot_run_the_start_up_again(self):
        s = self.start()
        s.answer_consent("consent-modal-defer")
        s.wait_for_app_screen()
        s.wait_for_framed_page()
        services = self.pid_files()
        self.assertEqual(sorted(services), ["analysis.pid", "control-plane.pid", "web.pid"])
        s.driver.execute_script("window.__firstRun = true;")
        refusal = "[framework] refused top-level navigation to app://localhost/index.html"

        # The framed web UI sends the window back to the start-up page.
        s.in_frame("top.location.href = 'app://localhost/index.html';")

        def settled():
            if refusal in s.session.log_text():
                return True
            try:
                return s.driver.execute_script("return window.__firstRun !== true")
            except WebDriverException:
                return False  # between two documents
        wait_until(settled, "the framed web UI's navigation of the window to be refused or done")
        self.assertTrue(s.driver.execute_script("return window.__firstRun === true"), "the start-up ran again")
        self.assertEqual(s.state()["screens"], ["app-screen"])
        self.assertEqual(self.pid_files(), services)
        self.assertTrue(all(running(pid) for pid in services.values()), services)
        self.assertEqual(s.wait_for_framed_page(), "Running inside the desktop shell.")

    def test_closing_the_window_leaves_no_service_process_and_no_pid_file(self):
        s = self.start()
        s.answer_consent("consent-modal-defer")
        s.wait_for_app_screen()
        s.wait_for_framed_page()
        services = self.pid_files()
        self.assertEqual(sorted(services), ["analysis.pid", "control-plane.pid", "web.pid"])
        self.assertTrue(all(running(pid) for pid in services.values()), services)
        within = {pid for pid, _, _ in processes_within(self.home.data_root)}
        self.assertTrue(set(services.values()) <= within, (services, within))
        ports = [self.config()[key] for key in ("analysis_port", "control_plane_port", "web_port")]
        shell = s.shell_pid()

        s.session.close_window()
        wait_until(lambda: not running(shell), "the shell to exit after its window closed", EXIT_LIMIT)

        log = s.session.log_text()
        self.assertEqual(log.count("[shutdown] stopping the local services once before exit"), 1, log)
        self.assertIn("[shutdown] local services stopped", log)
        self.assertEqual([pid for pid in services.values() if running(pid)], [], log)
        self.assertEqual(processes_within(self.home.data_root), [], log)
        self.assertEqual(self.pid_files(), {})
        for port in ports:
            with self.subTest(port=port):
                with self.assertRaises(urllib.error.URLError):
                    http_status(f"http://127.0.0.1:{port}/health")

    def test_a_start_without_a_payload_ends_in_the_error_panel_and_retry_recovers(self):
        resources = os.path.join(self.home.root, "resources")
        os.makedirs(resources)
        self.home.env["MARROWBY_RESOURCE_DIR"] = resources
        s = self.start()
        s.answer_consent("consent-modal-disable")

        wait_until(lambda: s.state()["errorShown"], "the error panel", ROAD_LIMIT)
        panel = s.driver.execute_script("""
          const text = (id) => document.getElementById(id).textContent;
          const visible = (id) => { const e = document.getElementById(id); return !!e && e.offsetParent !== null; };
          return {
            title: text('error-title'), summary: text('error-message'), raw: text('error-raw-message'),
            recommendations: Array.from(document.querySelectorAll('#error-recommendations li')).map(li => li.textContent),
            buttons: ['btn-retry', 'btn-send-error-report', 'btn-diagnostics-from-error'].filter(visible),
          };""")
        s.screenshot("05-startup-error-panel.png")
        road = s.road()
        self.assertEqual(panel["title"], "Startup did not complete")
        self.assertEqual(panel["summary"],
                         "QUILLMARK hit an unexpected problem during startup. Retry first, then use Diagnostics "
                         "or send an error report if it happens again.")
        self.assertEqual(panel["raw"], FAILED_START)
        self.assertEqual(panel["recommendations"], ["Retry startup", "Open Diagnostics", "Send Error Report"])
        self.assertEqual(panel["buttons"], ["btn-retry", "btn-send-error-report", "btn-diagnostics-from-error"])
        self.assertEqual(road["statuses"], ["Initializing...", "Starting services...",
                                            "Checking for repair update...", "Looking for a runtime repair",
                                            "Startup did not complete"])
        # The repair probe's step puts "Preparing runtime" in front; its
        # failure to reach a manifest sends no step, so it stays active.
        self.assertEqual(road["steps"][-1], [["prepare-runtime", "active", "Preparing runtime"],
                                             ["services", "failed", "Starting services"],
                                             ["healthy", "pending", "Warming up"]])
        self.assertEqual(s.state()["screens"], ["startup-screen"])
        self.assertEqual(self.pid_files(), {})
        self.assertEqual(processes_within(self.home.data_root), [])

        # Once the payload is where the shell looks, Retry takes the road to the app.
        shutil.copy(os.path.join(os.path.dirname(desktop_binary()), "resources", "payload.tar.gz"), resources)
        s.driver.execute_script(RECORD_ROAD)
        s.click("btn-retry")
        wait_until(lambda: not s.state()["errorShown"], "the error panel to close")
        s.wait_for_app_screen()
        self.assertEqual(s.wait_for_framed_page(), "Running inside the desktop shell.")
        road = s.road()
        self.assertEqual(road["steps"][0], [["prepare-runtime", "active", "Preparing runtime"],
                                            ["services", "failed", "Starting services"],
                                            ["healthy", "pending", "Warming up"]])
        self.assert_road_texts({"statuses": road["statuses"], "steps": road["steps"][1:]},
                               first="Startup did not complete")
        self.assertEqual(sorted(self.pid_files()), ["analysis.pid", "control-plane.pid", "web.pid"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
