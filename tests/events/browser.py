"""A real browser, driven from Python's standard library: Debian's
chromium-headless-shell through the DevTools protocol, over the pipe it
opens with --remote-debugging-pipe (JSON messages, each ended by a NUL
byte, read from descriptor 4 and written to descriptor 3 of the browser).

Every wait is bounded: a browser that does not answer within TIMEOUT
seconds is an error, and the browser is killed when the Browser is closed.
"""

import base64
import json
import os
import select
import shutil
import subprocess
import tempfile

TIMEOUT = 60.0


def find_browser():
    """The path of chromium-headless-shell, or None where it is missing."""
    return shutil.which("chromium-headless-shell", path="/usr/bin:/bin")


class BrowserError(Exception):
    pass


class Browser:
    """One browser with one page. Use as a context manager."""

    def __init__(self, path, width=1280, height=800):
        self.profile = tempfile.mkdtemp(prefix="velkthread-browser-")
        to_browser_read, to_browser_write = os.pipe()
        from_browser_read, from_browser_write = os.pipe()
        flags = ["--no-sandbox"] if os.geteuid() == 0 else []
        command = [path, *flags, "--disable-gpu", "--remote-debugging-pipe", "--no-first-run",
                   "--hide-scrollbars", f"--user-data-dir={self.profile}", f"--window-size={width},{height}",
                   "about:blank"]

        def descriptors():
            os.dup2(to_browser_read, 3)
            os.dup2(from_browser_write, 4)

        self.process = subprocess.Popen(command, pass_fds=(3, 4), preexec_fn=descriptors, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, cwd="/")
        os.close(to_browser_read)
        os.close(from_browser_write)
        self.writer, self.reader = to_browser_write, from_browser_read
        self.buffer = b""
        self.next_id = 0
        self.events = []
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        self.session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        for domain in ("Page", "Runtime", "Network"):
            self.call(f"{domain}.enable", session=True)
        self.viewport(width, height)

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.close()

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait()
        for descriptor in (self.writer, self.reader):
            try:
                os.close(descriptor)
            except OSError:
                pass
        shutil.rmtree(self.profile, ignore_errors=True)

    def call(self, method, session=False, **params):
        """Sends a command and returns its result; an error answer raises."""
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params}
        if session:
            message["sessionId"] = self.session
        os.write(self.writer, json.dumps(message).encode() + b"\0")
        while True:
            answer = self._receive()
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise BrowserError(f"{method}: {answer['error']}")
                return answer["result"]
            self.events.append(answer)

    def _receive(self):
        while b"\0" not in self.buffer:
            ready, _, _ = select.select([self.reader], [], [], TIMEOUT)
            if not ready:
                raise BrowserError(f"the browser did not answer within {TIMEOUT:g} s")
            chunk = os.read(self.reader, 1 << 20)
            if not chunk:
                raise BrowserError("the browser closed its pipe")
            self.buffer += chunk
        message, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(message)

    def wait_for(self, method):
        """Waits for the next event of that method (one already received
        counts)."""
        while True:
            for at, event in enumerate(self.events):
                if event.get("method") == method:
                    del self.events[at]
                    return event
            self.events.append(self._receive())

    def viewport(self, width, height):
        self.call("Emulation.setDeviceMetricsOverride", session=True, width=width, height=height,
                  deviceScaleFactor=1, mobile=False)

    def open(self, url):
        """Loads url afresh (even where only its fragment differs from the
        page shown) and waits until the page has loaded."""
        for address in ("about:blank", url):
            self.events.clear()
            self.call("Page.navigate", session=True, url=address)
            self.wait_for("Page.loadEventFired")

    def evaluate(self, expression):
        """The value of a JavaScript expression in the page (awaited when
        it is a promise); an exception in the page raises."""
        result = self.call("Runtime.evaluate", session=True, expression=expression, returnByValue=True,
                           awaitPromise=True)
        if "exceptionDetails" in result:
            raise BrowserError(f"{expression[:60]}...: {result['exceptionDetails']}")
        return result["result"].get("value")

    def key(self, key, code, key_code):
        """Presses and releases a key, as a user's keyboard does."""
        for kind in ("keyDown", "keyUp"):
            self.call("Input.dispatchKeyEvent", session=True, type=kind, key=key, code=code,
                      windowsVirtualKeyCode=key_code, nativeVirtualKeyCode=key_code)

    def click(self, x, y):
        """A click of the mouse at a point of the viewport."""
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", session=True, type=kind, x=x, y=y, button="left", clickCount=1)

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", session=True, format="png")["data"]
        with open(path, "wb") as picture:
            picture.write(base64.b64decode(data))

    def exceptions(self):
        """What scripts of the page threw since it was opened, in words."""
        return [event["params"]["exceptionDetails"].get("exception", {}).get("description", "an exception")
                for event in self.events if event.get("method") == "Runtime.exceptionThrown"]

    def requests(self):
        """The URLs the page asked for since it was opened."""
        return [event["params"]["request"]["url"] for event in self.events
                if event.get("method") == "Network.requestWillBeSent"]
