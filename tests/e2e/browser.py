"""Headless Chromium driven over the DevTools protocol (python3-websocket), for the window's
tests: a real browser with its own throwaway profile, talking only to this machine."""
import base64
import json
import os
import shutil
import subprocess
import tempfile
import time
import urllib.request

import websocket

from desktop import spawn, wait_for


class Browser:
    def __init__(self, width=1100, height=900):
        self.profile = tempfile.mkdtemp(prefix="wrenlet-chromium-")
        args = ["chromium", "--headless=new", "--remote-debugging-port=0", f"--user-data-dir={self.profile}",
                f"--window-size={width},{height}", "--no-first-run", "--no-default-browser-check",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-extensions", "--disable-gpu", "--lang=en-US", "about:blank"]
        if os.geteuid() == 0:
            args.insert(1, "--no-sandbox")  # Chromium refuses to run its sandbox as root
        self.process = spawn(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        assert wait_for(lambda: os.path.exists(port_file) and open(port_file).read().count("\n") >= 1, 30), \
            "Chromium did not start"
        port = int(open(port_file).read().split("\n")[0])
        self.port = port
        targets = wait_for(lambda: [t for t in self._json(port, "/json") if t.get("type") == "page"], 10)
        self.socket = websocket.create_connection(targets[0]["webSocketDebuggerUrl"], timeout=30,
                                                  suppress_origin=True)
        self.next_id = 0
        self.send("Page.enable")
        self.send("Runtime.enable")

    @staticmethod
    def _json(port, path):
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as response:
                return json.loads(response.read())
        except OSError:
            return []

    def targets(self):
        """The browser's pages and tabs, as DevTools lists them."""
        return [t for t in self._json(self.port, "/json") if t.get("type") == "page"]

    def send(self, method, **params):
        self.next_id += 1
        self.socket.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.socket.recv())
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message.get("result", {})

    def navigate(self, address):
        self.send("Page.navigate", url=address)
        assert wait_for(lambda: self.evaluate("document.readyState") == "complete", 15), "the page did not load"

    def evaluate(self, expression, gesture=False):
        """The value of `expression` in the page; `gesture` runs it as a person's click would
        (a page may open a tab only then)."""
        result = self.send("Runtime.evaluate", expression=expression, awaitPromise=True, returnByValue=True,
                           userGesture=gesture)
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def wait_for(self, expression, seconds=10):
        return wait_for(lambda: self.evaluate(expression), seconds, 0.1)

    def prefer_dark(self, dark):
        self.send("Emulation.setEmulatedMedia",
                  features=[{"name": "prefers-color-scheme", "value": "dark" if dark else "light"}])

    def screenshot(self, path):
        shot = self.send("Page.captureScreenshot", format="png", captureBeyondViewport=True)
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))

    def close(self):
        try:
            self.socket.close()
        except OSError:
            pass
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.profile, ignore_errors=True)
