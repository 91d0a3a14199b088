"""End-to-end tests of marrowby-desktop in its real web view (run under Xvfb)."""
import json
import os
import shlex
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import DesktopSession, Home, LoopbackSite, wait_until  # noqa: E402
from selenium.common.exceptions import WebDriverException  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

BASE_POLICY_DIRECTIVES = [
    "default-src 'self'",
    "script-src 'self' 'unsafe-inline'",
    "style-src 'self' 'unsafe-inline'",
    "connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:*",
    "frame-src http://127.0.0.1:*",
    "img-src 'self' data: http://127.0.0.1:*",
    "frame-ancestors 'none'",
]

# A framed page that goes around the start-up page's bridge and posts straight
# to the shell's message handler, with no secret and with a guessed one, and
# reports what came back to its parent.
FRAME_PAGE = """<!doctype html><meta charset="utf-8"><body><script>
(async () => {
  const report = (kind, detail) => parent.postMessage({ probe: 'framed', kind, detail }, '*');
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.marrowby;
  const results = { hasInterface: typeof window.__MARROWBY__ !== 'undefined', answers: [] };
  if (!handler) { report('no-handler', results); return; }
  const calls = [
    { cmd: 'get_startup_info', args: '{}' },
    { cmd: 'start_services', args: '{}' },
    { cmd: 'audio_play' },
    { cmd: 'get_startup_info', args: '{}', secret: '0'.repeat(64) },
    JSON.stringify({ cmd: 'get_startup_info', args: {} }),
  ];
  for (const call of calls) {
    try {
      results.answers.push(String(await handler.postMessage(call)));
    } catch (e) {
      results.answers.push('rejected: ' + String(e && e.message || e));
    }
  }
  report('answers', results);
})();
</script></body>"""

# The same, with arguments nested a million levels deep, as JSON text inside
# the message and as the whole message.
DEEP_FRAME_PAGE = """<!doctype html><meta charset="utf-8"><body><script>
(async () => {
  const report = (kind, detail) => parent.postMessage({ probe: 'framed', kind, detail }, '*');
  const handler = window.webkit.messageHandlers.marrowby;
  const levels = 1000000;
  const deepText = '{"a":' + '['.repeat(levels) + ']'.repeat(levels) + '}';
  const calls = [
    '{"cmd":"get_startup_info","args":' + deepText + '}',
    { cmd: 'get_startup_info', args: deepText },
    { cmd: 'log_browser_event', args: deepText, secret: 'f'.repeat(64) },
  ];
  const answers = [];
  for (const call of calls) {
    try {
      answers.push(String(await handler.postMessage(call)));
    } catch (e) {
      answers.push('rejected: ' + String(e && e.message || e));
    }
  }
  report('answers', answers);
})();
</script></body>"""

TOP_PAGE = "app://localhost/index.html"

# A framed page that asks for windows on its own as it loads (no click of the
# user's), and tells its parent what window.open answered.
OPENING_FRAME_PAGE = """<!doctype html><meta charset="utf-8"><body><script>
const answers = [window.open(%s, '_blank'), window.open('https://quillmark.example/framed', 'named')];
parent.postMessage({ probe: 'framed', kind: 'opened', detail: answers.map(w => w === null) }, '*');
</script></body>"""

# A framed page that moves the top frame back to the start-up page, in the way
# the query names: by script at once (no user gesture), or through a link or a
# form button filling the frame, for the user to click.
NAVIGATING_FRAME_PAGE = """<!doctype html><meta charset="utf-8">
<style>html, body, form { margin: 0; height: 100%%; } a, button { display: block; width: 100%%; height: 100%%; }</style>
<body><script>
const target = %s;
const how = new URLSearchParams(location.search).get('how');
if (how === 'assign') top.location.href = target;
if (how === 'replace') top.location.replace(target);
if (how === 'link') document.body.innerHTML = '<a id="go" target="_top">go</a>';
if (how === 'form') document.body.innerHTML = '<form method="get" target="_top"><button id="go">go</button></form>';
const go = document.getElementById('go');
if (go && go.tagName === 'A') go.href = target;
if (go && go.tagName === 'BUTTON') go.form.action = target;
</script></body>""" % json.dumps(TOP_PAGE)

# A framed page that frames the start-up page inside itself and tells its
# parent when the inner frame has loaded.
NESTING_FRAME_PAGE = """<!doctype html><meta charset="utf-8"><body><script>
const inner = document.createElement('iframe');
inner.onload = () => parent.postMessage({ probe: 'nested-loaded' }, '*');
inner.src = %s;
document.body.append(inner);
</script></body>""" % json.dumps(TOP_PAGE)

# Frames `url` in the start-up page and waits for the framed page's report.
FRAME_AND_WAIT = """
  window.addEventListener('message', (e) => {
    if (e.data && e.data.probe === 'framed') done({ origin: e.origin, kind: e.data.kind, detail: e.data.detail });
  });
  const f = document.createElement('iframe');
  f.src = %s;
  document.body.appendChild(f);
"""


class DesktopTest(unittest.TestCase):
    def setUp(self):
        self.home = Home()
        self.sessions = []

    def tearDown(self):
        for s in self.sessions:
            s.end()
        self.home.remove()

    def start(self):
        session = DesktopSession(self.home)
        self.sessions.append(session)
        return session

    def record_opened(self):
        """Points the desktop's opener at a script that notes each address; answers the notes' path."""
        notes = os.path.join(self.home.root, "opened.txt")
        opener = os.path.join(self.home.root, "record-opener.sh")
        with open(opener, "w") as f:
            f.write('#!/bin/sh\nprintf \'%%s\\n\' "$1" >> %s\n' % shlex.quote(notes))
        os.chmod(opener, 0o755)
        self.home.env["MARROWBY_OPENER"] = opener
        return notes

    def test_help_reaches_the_opener_and_a_framed_page_opens_nothing_by_itself(self):
        notes = self.record_opened()

        def opened():
            try:
                with open(notes) as f:
                    return f.read().splitlines()
            except FileNotFoundError:
                return []
        site = LoopbackSite({"/open.html": OPENING_FRAME_PAGE % json.dumps("http://127.0.0.1:1/popup.html")})
        try:
            s = self.start()
            report = s.run_async(FRAME_AND_WAIT % json.dumps(site.url("/open.html")))
            self.assertEqual((report["kind"], report["detail"]), ("opened", [True, True]))

            # What the menu's Help item sends (WebDriver cannot reach the
            # native menu); no click of the user's comes with it.
            help_url = s.driver.execute_script(
                "return document.querySelector('meta[name=\"marrowby-help-url\"]').getAttribute('content')")
            self.assertTrue(help_url.startswith("https://") and help_url.endswith("/docs"), help_url)
            sent = s.run_async("window.__MARROWBY__.event.emit('marrowby://open-help')"
                               ".then(() => done(true), e => done(String(e)));")
            self.assertIs(sent, True)
            wait_until(lambda: help_url in opened(), "the help site to reach the opener")
            # The framed page's requests, made before, went nowhere.
            self.assertEqual(opened(), [help_url])
            self.assertEqual(len(s.driver.window_handles), 1)
        finally:
            site.stop()

    def test_page_loads_from_the_app_scheme_with_policy_and_script_hash(self):
        s = self.start()
        page = s.run_async("""(async () => {
          const script = document.querySelector('script[type="module"]');
          const served = await fetch(location.href);
          const bytes = await (await fetch(script.src)).arrayBuffer();
          const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
          let binary = '';
          for (const b of digest) binary += String.fromCharCode(b);
          done({ href: location.href, secure: window.isSecureContext,
                 policy: served.headers.get('content-security-policy'),
                 contentType: served.headers.get('content-type'),
                 scriptHash: "'sha256-" + btoa(binary) + "'" });
        })();""")
        self.assertTrue(page["href"].startswith("app://localhost/"), page["href"])
        self.assertTrue(page["secure"])
        self.assertTrue(page["contentType"].startswith("text/html"))
        expected = list(BASE_POLICY_DIRECTIVES)
        expected[1] += " " + page["scriptHash"]
        self.assertEqual(page["policy"], "; ".join(expected))

    def test_policy_blocks_inline_script_and_frames_from_other_hosts(self):
        site = LoopbackSite({"/ok.html": "<!doctype html><p>framed</p>"})
        try:
            s = self.start()
            result = s.run_async("""
              const violations = [];
              document.addEventListener('securitypolicyviolation', e => violations.push(e.violatedDirective));
              const inline = document.createElement('script');
              inline.textContent = 'window.__inlineRan = true;';
              document.body.appendChild(inline);
              const frame = (src) => new Promise(resolve => {
                const f = document.createElement('iframe');
                f.src = src;
                f.onload = () => resolve(true);
                document.body.appendChild(f);
                setTimeout(() => resolve(false), 5000);
              });
              Promise.all([frame(%s), frame(%s)]).then(([loopback, named]) => done({
                inlineRan: window.__inlineRan === true, violations, loopback,
                frames: Array.from(document.querySelectorAll('iframe')).length }));
            """ % (json.dumps(site.url("/ok.html")), json.dumps(site.url("/ok.html", host="localhost"))))
            self.assertFalse(result["inlineRan"])
            self.assertTrue(any(v.startswith("script-src") for v in result["violations"]), result["violations"])
            self.assertTrue(any(v.startswith("frame-src") for v in result["violations"]), result["violations"])
            self.assertTrue(result["loopback"])
        finally:
            site.stop()

    def test_page_commands_answer_and_unknown_names_are_refused(self):
        s = self.start()
        info = s.invoke("get_startup_info")
        self.assertIn("ok", info, info)
        answer = info["ok"]
        self.assertEqual(answer["startup_recovery"]["current_shell_version"], "0.2.9")
        self.assertEqual(answer["config"]["reelhall_home"], self.home.data_root)
        self.assertTrue(answer["needs_first_run"])
        self.assertTrue(os.path.isfile(os.path.join(self.home.data_root, "desktop-config.json")))

        self.assertEqual(s.invoke("nope"), {"err": "Command nope not found"})
        self.assertEqual(s.invoke("Get_startup_info"), {"err": "Command Get_startup_info not found"})
        # A window setter the capability does not grant is refused before it
        # reaches the window, which keeps its size.
        refused = s.invoke("window:set_size", {"size": {"width": 900, "height": 700}})
        self.assertEqual(refused, {"err": "Command window:set_size not allowed by ACL"})
        self.assertEqual(s.invoke("window:inner_size"), {"ok": {"width": 1440, "height": 900}})

    def test_the_first_zoom_factor_is_applied_at_start(self):
        s = self.start()
        width = s.driver.execute_script("return window.innerWidth")
        self.assertAlmostEqual(width, 1440 / 0.7561436672967865, delta=2)

    def test_events_reach_listeners_until_they_unlisten(self):
        s = self.start()
        seen = s.run_async("""
          const api = window.__MARROWBY__;
          const got = [];
          api.listen('e2e://ping', e => got.push(e.payload)).then(async (unlisten) => {
            await api.event.emit('e2e://ping', { n: 1 });
            await new Promise(r => { const t = setInterval(() => { if (got.length) { clearInterval(t); r(); } }, 20); });
            unlisten();
            await api.event.emit('e2e://ping', { n: 2 });
            await api.event.emit('e2e://pong', { n: 3 });
            setTimeout(() => done(got), 500);
          });
        """)
        self.assertEqual(seen, [{"n": 1}])

    def test_a_framed_page_cannot_call_commands_through_the_message_handler(self):
        site = LoopbackSite({"/frame.html": FRAME_PAGE})
        try:
            s = self.start()
            report = s.run_async(FRAME_AND_WAIT % json.dumps(site.url("/frame.html")))
            self.assertEqual(report["origin"], f"http://127.0.0.1:{site.port}")
            self.assertFalse(report["detail"]["hasInterface"])
            # WebKit lets frames reach the handler; the refusal must come from us.
            self.assertEqual(report["kind"], "answers")
            answers = [json.loads(a) for a in report["detail"]["answers"]]
            self.assertEqual(answers, [
                {"err": "Command get_startup_info not allowed by ACL"},
                {"err": "Command start_services not allowed by ACL"},
                {"err": "Command audio_play not allowed by ACL"},
                {"err": "Command get_startup_info not allowed by ACL"},
                {"err": "Failed to read the command call: the message is not an object"},
            ])
        finally:
            site.stop()

    def test_deeply_nested_arguments_are_refused_and_the_shell_lives_on(self):
        site = LoopbackSite({"/deep.html": DEEP_FRAME_PAGE})
        try:
            s = self.start()
            report = s.run_async(FRAME_AND_WAIT % json.dumps(site.url("/deep.html")))
            self.assertEqual(report["kind"], "answers")
            self.assertEqual([json.loads(a) for a in report["detail"]], [
                {"err": "Failed to read the command call: the message is not an object"},
                {"err": "Command get_startup_info not allowed by ACL"},
                {"err": "Command log_browser_event not allowed by ACL"},
            ])
            # The page's own call with arguments past the nesting limit (and
            # within what the page's script can encode) gets a clear refusal,
            # and the shell goes on answering.
            deep = s.run_async("""
              let v = 0;
              for (let i = 0; i < 1000; i += 1) v = [v];
              window.__MARROWBY__.invoke('log_browser_event', { level: 'info', message: v })
                .then(r => done({ ok: r }), e => done({ err: e }));""")
            self.assertEqual(deep, {"err": "Failed to read the arguments of command log_browser_event: "
                                           "JSON nested deeper than 512 levels"})
            self.assertIn("ok", s.invoke("get_startup_info"))
            self.assertFalse(os.path.exists(os.path.join(self.home.data_root, "logs", "browser-console.log")))
        finally:
            site.stop()

    def test_a_framed_page_cannot_move_the_top_frame(self):
        site = LoopbackSite({"/navigate.html": NAVIGATING_FRAME_PAGE})
        refusal = "[framework] refused top-level navigation to app://localhost/"
        try:
            s = self.start()
            d = s.driver
            zoom = s.invoke("window:inner_size")["ok"]["width"] / d.execute_script("return window.innerWidth")
            d.execute_script("window.__stillHere = true;")
            for how, clicked in [("assign", False), ("replace", False), ("link", True), ("form", True)]:
                with self.subTest(how=how):
                    before = s.log_text().count(refusal)
                    d.execute_script(
                        "document.querySelectorAll('#navigating').forEach(f => f.remove());"
                        "const f = document.createElement('iframe'); f.id = 'navigating'; f.src = arguments[0];"
                        "f.style = 'position: fixed; left: 0; top: 0; width: 400px; height: 300px; z-index: 99999';"
                        "document.body.appendChild(f);", site.url(f"/navigate.html?how={how}"))
                    if clicked:
                        def ready():
                            d.switch_to.frame(d.find_element(By.ID, "navigating"))
                            try:
                                return d.execute_script("return !!document.getElementById('go')")
                            finally:
                                d.switch_to.default_content()
                        wait_until(ready, f"the framed {how}")
                        # A real click (a user gesture) in the middle of the frame;
                        # WebKit's driver places the pointer in device pixels.
                        actions = ActionChains(d)
                        actions.w3c_actions.pointer_action.move_to_location(round(200 * zoom), round(150 * zoom))
                        actions.w3c_actions.pointer_action.click()
                        actions.perform()

                    def settled():
                        if s.log_text().count(refusal) > before:
                            return True
                        try:
                            return d.execute_script("return window.__stillHere !== true")
                        except WebDriverException:
                            return False  # between two documents
                    wait_until(settled, f"the top frame's navigation by {how} to be refused or done")
                    self.assertTrue(d.execute_script("return window.__stillHere === true"),
                                    f"the start-up page was loaded again by {how}")
        finally:
            site.stop()

    def test_the_start_up_page_cannot_be_framed(self):
        site = LoopbackSite({"/nest.html": NESTING_FRAME_PAGE})
        refusal = f"[framework] refused to show {TOP_PAGE} in a frame"
        try:
            s = self.start()
            d = s.driver
            d.execute_script("""
              window.__nestedLoaded = false;
              window.addEventListener('message', (e) => {
                if (e.data && e.data.probe === 'nested-loaded') window.__nestedLoaded = true;
              });
              const f = document.createElement('iframe');
              f.id = 'nesting';
              f.src = arguments[0];
              document.body.appendChild(f);""", site.url("/nest.html"))
            wait_until(lambda: refusal in s.log_text() or d.execute_script("return window.__nestedLoaded"),
                       "the start-up page to be framed or refused")
            # Framed, the start-up page would share this page's origin and,
            # with it, this page's objects.
            inner = d.execute_script("""
              try {
                const doc = document.getElementById('nesting').contentWindow.frames[0].document;
                return { url: doc.URL, startUp: !!doc.getElementById('startup-screen') };
              } catch (error) {
                return { refused: String(error) };
              }""")
            self.assertFalse(inner.get("startUp"), inner)
            self.assertNotEqual(inner.get("url"), TOP_PAGE, inner)
            self.assertIn(refusal, s.log_text())
        finally:
            site.stop()

    def test_closing_the_window_runs_the_shutdown_once(self):
        s = self.start()
        s.close_window()
        marker = "[shutdown] stopping the local services once before exit"
        wait_until(lambda: marker in s.log_text(), "the shutdown line")
        s.end()
        self.sessions.remove(s)
        log = s.log_text()
        self.assertEqual(log.count(marker), 1, log)

    def test_local_storage_survives_a_restart(self):
        s = self.start()
        s.driver.execute_script("localStorage.setItem('e2e-key', 'kept')")
        # The page keeps the window's size under a key of its own whenever
        # the window is resized: the logical inner size the window reports.
        s.driver.set_window_size(1200, 800)
        state_key = "rh-desktop-window-state"

        def kept_size():
            stored = s.driver.execute_script("return localStorage.getItem(arguments[0])", state_key)
            size, scale, maximized = s.run_async(
                "const w = window.__MARROWBY__.window.getCurrentWindow();"
                "Promise.all([w.innerSize(), w.scaleFactor(), w.isMaximized()]).then(done);")
            expected = {"width": round(size["width"] / scale), "height": round(size["height"] / scale),
                        "maximized": maximized}
            return stored if stored and size["width"] < 1440 and json.loads(stored) == expected else None
        window_state = wait_until(kept_size, "the resized window's state in local storage")
        s.close_window()
        wait_until(lambda: "[shutdown] stopping" in s.log_text(), "the first run to shut down")
        s.end()
        self.sessions.remove(s)
        again = self.start()
        self.assertEqual(again.driver.execute_script("return localStorage.getItem('e2e-key')"), "kept")
        self.assertEqual(again.driver.execute_script("return localStorage.getItem(arguments[0])", state_key),
                         window_state)


if __name__ == "__main__":
    unittest.main(verbosity=2)
