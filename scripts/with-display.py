#!/usr/bin/env python3
"""Runs a command on a private Xvfb server and stops the server afterwards.

    with-display.py COMMAND [ARG ...]

Xvfb picks a free display number itself (-displayfd) and says it once it
accepts connections, so parallel runs cannot race for one number as a search
of the lock files does. The server is signalled only while it is an unreaped
child of this process, so its pid cannot have passed to another process by
then; the exit status is the command's. The server listens on its local
socket only.
"""
import os
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile

SCREEN = "1600x1000x24"
START_LIMIT_S = 60


def fail(text):
    print(f"with-display: {text}", file=sys.stderr)
    sys.exit(1)


def read_display(fd):
    """The display number Xvfb writes on `fd` once it is ready, or None when it
    ended first or took too long."""
    with os.fdopen(fd, "r") as stream:
        selector = selectors.DefaultSelector()
        selector.register(stream, selectors.EVENT_READ)
        text = ""
        while "\n" not in text:
            if not selector.select(timeout=START_LIMIT_S):
                return None
            chunk = os.read(stream.fileno(), 64).decode("ascii", "replace")
            if not chunk:
                return None
            text += chunk
        number = text.strip()
        return number if number.isdigit() else None


def main():
    if len(sys.argv) < 2:
        fail("usage: with-display.py COMMAND [ARG ...]")
    folder = tempfile.mkdtemp(prefix="with-display.")
    try:
        read_end, write_end = os.pipe()
        server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", SCREEN, "-nolisten", "tcp"],
            pass_fds=[write_end], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(os.path.join(folder, "Xvfb.log"), "w"))
        os.close(write_end)
        try:
            number = read_display(read_end)
            if number is None:
                log = open(os.path.join(folder, "Xvfb.log")).read()[-2000:]
                fail(f"Xvfb did not start:\n{log}")
            env = dict(os.environ, DISPLAY=f":{number}")
            env.pop("XAUTHORITY", None)
            command = subprocess.Popen(sys.argv[1:], env=env)
            # Ctrl-C and a stop request reach the command; the server goes after it.
            for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
                signal.signal(sig, lambda s, _f: command.send_signal(s))
            status = command.wait()
            return status if status >= 0 else 128 - status
        finally:
            # Popen.terminate() polls first: a server that has ended and been
            # reaped is not signalled at all.
            if server.poll() is None:
                server.terminate()
                try:
                    server.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    server.kill()
                    server.wait()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
