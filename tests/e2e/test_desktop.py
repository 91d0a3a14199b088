"""End-to-end tests of marrowby-desktop in its real web view (run under Xvfb)."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import DesktopSession, Home, LoopbackSite, wait_until  # noqa: E402

BASE_POLICY_DIRECTIVES = [
    "default-src 'self'",
    "script-src 'self' 'unsafe-inline'",
    "style-src 'self' 'unsafe-inline'",
    "connect-src 'self' http://127.0.0.1:* ws://127.0.0.1:*",
    "frame-src http://127.0.0.1:*",
    "img-src 'self' data: http://127.0.0.1:*",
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
    { cmd: 'get_startup_info', args: {} },
    { cmd: 'start_services', args: {} },
    { cmd: 'audio_play', args: {} },
    { cmd: 'get_startup_info', args: {}, secret: '0'.repeat(64) },
  ];
  for (const call of calls) {
    try {
      results.answers.push(String(await handler.postMessage(JSON.stringify(call))));
    } catch (e) {
      results.answers.push('rejected: ' + String(e && e.message || e));
    }
  }
  report('answers', results);
})();
</script></body>"""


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
            report = s.run_async("""
              window.addEventListener('message', (e) => {
                if (e.data && e.data.probe === 'framed') done({ origin: e.origin, kind: e.data.kind, detail: e.data.detail });
              });
              const f = document.createElement('iframe');
              f.src = %s;
              document.body.appendChild(f);
            """ % json.dumps(site.url("/frame.html")))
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
            ])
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
        s.close_window()
        wait_until(lambda: "[shutdown] stopping" in s.log_text(), "the first run to shut down")
        s.end()
        self.sessions.remove(s)
        again = self.start()
        self.assertEqual(again.driver.execute_script("return localStorage.getItem('e2e-key')"), "kept")


if __name__ == "__main__":
    unittest.main(verbosity=2)
