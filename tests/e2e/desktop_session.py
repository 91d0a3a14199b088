"""Drives the real marrowby-desktop in its web view through WebKit's WebDriver.

Each session gets its own temporary HOME and XDG folders, its own
WebKitWebDriver on a free loopback port, and a log file that collects the
driver's and the shell's standard error (the shell inherits the driver's).
"""
import ctypes
import http.server
import json
import os
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import time

DRIVER = "/usr/bin/WebKitWebDriver"
BROWSER_NAME = "marrowby-desktop"


def desktop_binary():
    path = os.environ.get("MARROWBY_DESKTOP_BINARY")
    if not path:
        build = os.environ.get("MARROWBY_BUILD_DIR", "build")
        path = os.path.join(build, "marrowby-desktop")
    if not os.access(path, os.X_OK):
        raise RuntimeError(f"marrowby-desktop is not built: {path}")
    return os.path.abspath(path)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, what, limit=30.0):
    """Polls until predicate() is truthy; fails naming `what` after `limit` s."""
    deadline = time.monotonic() + limit
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting for {what}")
        time.sleep(0.1)

def process_state(pid):
    """The one-letter state of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None


def running(pid):
    """Whether process `pid` still runs. A killed process with several threads
    shows its main thread as a zombie while the others are still on their way
    out, holding its files and ports; it has ended once its process handle
    turns readable, as the shell sees it."""
    state = process_state(pid)
    if state is None:
        return False
    if state not in ("Z", "X"):
        return True
    try:
        handle = os.pidfd_open(pid)
    except OSError:
        return False
    try:
        return not select.select([handle], [], [], 0)[0]
    finally:
        os.close(handle)



class Home:
    """A temporary user: HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_CONFIG_HOME."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="marrowby-e2e-")
        self.env = dict(os.environ)
        self.env.update(
            HOME=self.root,
            XDG_DATA_HOME=os.path.join(self.root, "data"),
            XDG_CACHE_HOME=os.path.join(self.root, "cache"),
            XDG_CONFIG_HOME=os.path.join(self.root, "config"),
        )
        # Links the page hands to the desktop must not reach a real browser.
        self.env["MARROWBY_OPENER"] = "/bin/true"

    @property
    def data_root(self):
        return os.path.join(self.root, "data", "marrowby-desktop")

    def use_own_ports(self):
        """Gives the three services free loopback ports of their own instead
        of the default ones, which another shell on this machine (a user's, a
        second test run's) may hold or take: marrowby-ctl writes the
        configuration a first start would, and the ports go into it. Answers
        the ports (analysis, control plane, web)."""
        ctl = os.path.join(os.path.dirname(desktop_binary()), "marrowby-ctl")
        subprocess.run([ctl, "invoke", "get_web_url"], env=self.env, check=True, capture_output=True)
        path = os.path.join(self.data_root, "desktop-config.json")
        with open(path) as f:
            config = json.load(f)
        ports = set()
        while len(ports) < 3:
            ports.add(free_port())
        ports = sorted(ports)
        config["analysis_port"], config["control_plane_port"], config["web_port"] = ports
        with open(path, "w") as f:
            json.dump(config, f, indent=2)
        return ports

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class DesktopSession:
    """One WebDriver session on a freshly started marrowby-desktop (the build's, or `binary`)."""

    def __init__(self, home, binary=None):
        self.home = home
        self.binary = binary or desktop_binary()
        self.log_path = os.path.join(home.root, f"session-{time.monotonic_ns()}.log")
        self._log = open(self.log_path, "w")
        self.port = free_port()
        self.driver_process = subprocess.Popen(
            [DRIVER, f"--port={self.port}", "--host=local"],
            env=home.env, stdout=self._log, stderr=subprocess.STDOUT)
        self.driver = None
        try:
            self._start_session()
        except BaseException:
            self.end()
            raise

    def _start_session(self):
        wait_until(self._driver_listens, "WebKitWebDriver to listen")
        # Only a window session needs the WebDriver client; the helpers above
        # serve the tests that drive marrowby-ctl without it.
        from selenium import webdriver
        from selenium.webdriver import WebKitGTKOptions

        options = WebKitGTKOptions()
        options.binary_location = self.binary
        options.add_argument("--automation")
        options.set_capability("browserName", BROWSER_NAME)
        self.driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{self.port}", options=options)
        self.driver.set_script_timeout(30)
        self.driver.switch_to.window(self.driver.window_handles[0])
        wait_until(lambda: self.driver.execute_script(
            "return document.readyState === 'complete' && typeof window.__MARROWBY__ === 'object'"),
            "the start-up page and its script interface")

    def _driver_listens(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.5):
                return True
        except OSError:
            return False

    def run_async(self, body):
        """Runs `body` (script text using `done(value)`) and answers its value."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];\n" + body)

    def invoke(self, command, args=None):
        """The page's invoke: {'ok': value} or {'err': text}."""
        return self.run_async(
            "window.__MARROWBY__.invoke(%s, %s).then(v => done({ok: v}), e => done({err: e}));"
            % (json.dumps(command), json.dumps(args if args is not None else {})))

    def log_text(self):
        if not self._log.closed:
            self._log.flush()
        with open(self.log_path) as f:
            return f.read()

    def close_window(self):
        self.driver.close()

    def end(self):
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:
                pass
        self.driver_process.terminate()
        try:
            self.driver_process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.driver_process.kill()
            self.driver_process.wait()
        if not self._log.closed:
            self._log.close()


def x_clipboard_text(limit=10.0):
    """The text the X display's CLIPBOARD selection holds, or None.

    Asked of the selection's owner (the shell's window, after a copy) as any
    X client asks: no clipboard tool is needed, only libX11.
    """
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XCreateSimpleWindow.restype = ctypes.c_ulong
    x.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + [ctypes.c_uint] * 2 + \
        [ctypes.c_uint, ctypes.c_ulong, ctypes.c_ulong]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XConvertSelection.argtypes = [ctypes.c_void_p] + [ctypes.c_ulong] * 5
    x.XCheckTypedWindowEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_void_p]
    x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long,
                                     ctypes.c_int, ctypes.c_ulong] + [ctypes.c_void_p] * 5
    x.XFree.argtypes = [ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class SelectionEvent(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("requestor", ctypes.c_ulong), ("selection", ctypes.c_ulong),
                    ("target", ctypes.c_ulong), ("property", ctypes.c_ulong), ("time", ctypes.c_ulong)]

    class Event(ctypes.Union):  # XEvent: 24 longs
        _fields_ = [("selection", SelectionEvent), ("pad", ctypes.c_long * 24)]

    selection_notify = 31
    display = x.XOpenDisplay(None)
    if not display:
        raise RuntimeError("no X display")
    try:
        window = x.XCreateSimpleWindow(display, x.XDefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0)
        clipboard = x.XInternAtom(display, b"CLIPBOARD", 0)
        utf8 = x.XInternAtom(display, b"UTF8_STRING", 0)
        into = x.XInternAtom(display, b"MARROWBY_E2E_CLIPBOARD", 0)
        x.XConvertSelection(display, clipboard, utf8, into, window, 0)
        x.XFlush(display)
        event = Event()
        wait_until(lambda: x.XCheckTypedWindowEvent(display, window, selection_notify, ctypes.byref(event)),
                   "the clipboard's owner to answer", limit)
        if event.selection.property == 0:
            return None
        kind, size_format = ctypes.c_ulong(), ctypes.c_int()
        count, left, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        x.XGetWindowProperty(display, window, into, 0, 1 << 20, 1, 0, ctypes.byref(kind), ctypes.byref(size_format),
                             ctypes.byref(count), ctypes.byref(left), ctypes.byref(data))
        try:
            return ctypes.string_at(data, count.value).decode() if data else None
        finally:
            if data:
                x.XFree(data)
    finally:
        x.XCloseDisplay(display)  # with it the window made here


class LoopbackSite:
    """A tiny HTTP server on 127.0.0.1 serving fixed pages."""

    def __init__(self, pages):
        pages = {path: body.encode() for path, body in pages.items()}

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                body = pages.get(self.path.split("?")[0])
                if body is None:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path, host="127.0.0.1"):
        return f"http://{host}:{self.port}{path}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
