#!/usr/bin/env python3
"""Opens a local HTML page in headless Chromium, runs a test script in it and
prints what came back, for the end-to-end tests of pages the programs write.

    browser_check.py PAGE.html SCRIPT.js [--screenshot OUT.png] [--timeout S]
                     [--width PIXELS]

SCRIPT.js is the body of an async function run in the page once it has
loaded; its return value goes through JSON.stringify. Standard output is one
JSON object:

    {"result": ..., "console_errors": [{"kind", "text", "url", "line"}, ...]}

with "exception" added when the script threw. console_errors holds what went
wrong in the page from its start to the script's end: console.error calls
and failed console.assert (kind "console"), uncaught exceptions and
rejections ("exception"), errors the browser logged ("log"), resources that
failed to load ("load") and alert, confirm or prompt dialogs, which are
dismissed ("dialog"). An exception of the script itself is not among them.

The script can use these helpers:

    await click(selector)     a real mouse click (pressed and released) at
                              the centre of the element, scrolled into view;
                              throws when the element is missing, has no
                              size or is covered by another one there
    await openLink(selector)  opens the href of an <a> in a tab of its own
                              and returns {url, loaded, error, contentType,
                              kind: "svg"|"image"|"html"|"other", rendered,
                              width, height, console_errors} (and
                              parseError for a malformed SVG); rendered is
                              whether an SVG draws something (the root's
                              getBBox) or an image has pixels (naturalWidth
                              > 0, also when loaded into an <img>), null for
                              other documents
    await waitFor(expr, ms)   polls a JavaScript expression (a string, or a
                              function) until it is truthy and returns its
                              value; throws after ms milliseconds (5000)

The browser talks over a pipe (no port), gets a new profile in a temporary
directory that is removed afterwards, and resolves no host names: a page
that needs the network shows it as failed loads. Everything is bounded by
--timeout (30 s); the browser is killed on every way out. The window is
--width pixels wide (1280) and 900 high.

Exit status: 0 the script ran, 1 it threw, timed out or the page did not
load (or a bad command line), 2 the browser could not be started (not found
or it died at once). The browser is `chromium` or `chromium-browser` on PATH,
or the program named by the environment variable PELKON_CHROMIUM."""
import argparse
import base64
import fcntl
import json
import os
import pathlib
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BINDING = "__pelkonHarness"
TERMINATING = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

# The helpers, kept on one page global and handed to the test script as
# arguments. Requests that need the browser side (a real mouse, another tab,
# polling) go out through the binding and come back through
# __pelkonHarnessReply.
PRELUDE = r"""(() => {
const __pelkonCall = (op, args) => new Promise((resolve, reject) => {
  const pending = globalThis.__pelkonHarnessPending ||
      (globalThis.__pelkonHarnessPending = new Map());
  globalThis.__pelkonHarnessNext = (globalThis.__pelkonHarnessNext || 0) + 1;
  const id = globalThis.__pelkonHarnessNext;
  pending.set(id, {resolve, reject});
  globalThis.__pelkonHarnessReply = globalThis.__pelkonHarnessReply || ((n, ok, value) => {
    const waiter = globalThis.__pelkonHarnessPending.get(n);
    if (!waiter) return;
    globalThis.__pelkonHarnessPending.delete(n);
    if (ok) waiter.resolve(value); else waiter.reject(new Error(value));
  });
  globalThis.__BINDING__(JSON.stringify({id, op, args}));
});
const __pelkonFrame = () => new Promise(r => requestAnimationFrame(() => setTimeout(r, 0)));
const click = async (selector) => {
  const el = document.querySelector(selector);
  if (!el) throw new Error(`click: no element matches ${selector}`);
  el.scrollIntoView({block: "center", inline: "center"});
  await __pelkonFrame();
  const box = el.getBoundingClientRect();
  if (box.width <= 0 || box.height <= 0) throw new Error(`click: ${selector} has no size`);
  const x = box.left + box.width / 2, y = box.top + box.height / 2;
  const hit = document.elementFromPoint(x, y);
  if (!hit || (hit !== el && !el.contains(hit))) {
    const what = hit ? hit.tagName.toLowerCase() + (hit.id ? "#" + hit.id : "") : "nothing";
    throw new Error(`click: ${selector} is covered by ${what} at its centre`);
  }
  await __pelkonCall("click", {x, y});
  await __pelkonFrame();
};
const openLink = async (selector) => {
  const el = document.querySelector(selector);
  if (!el) throw new Error(`openLink: no element matches ${selector}`);
  const href = el.getAttribute("href");
  if (el.tagName.toLowerCase() !== "a" || href === null)
    throw new Error(`openLink: ${selector} is not a link with an href`);
  return __pelkonCall("openLink", {url: el.href});
};
const waitFor = async (condition, timeoutMs = 5000) => {
  if (typeof condition === "string")
    return __pelkonCall("waitFor", {expression: condition, timeoutMs});
  const end = performance.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (performance.now() > end) throw new Error(`waitFor: still false after ${timeoutMs} ms: ${condition}`);
    await new Promise(r => setTimeout(r, 20));
  }
};
globalThis.__pelkonHelpers = {click, openLink, waitFor};
})()
//# sourceURL=browser_check-helpers.js""".replace("__BINDING__", BINDING)

# Run in the linked document's tab: what it is and whether it shows anything.
LINK_PROBE = r"""(async () => {
  const type = document.contentType;
  const root = document.documentElement;
  const out = {contentType: type, kind: "other", rendered: null, width: 0, height: 0};
  const asImage = () => new Promise(resolve => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => resolve(null);
    img.src = location.href;
  });
  if (type === "image/svg+xml") {
    out.kind = "svg";
    const parseError = document.getElementsByTagName("parsererror")[0];
    if (parseError) out.parseError = parseError.textContent.trim();
    const broken = !root || root.namespaceURI !== "http://www.w3.org/2000/svg" || !!parseError;
    let box = {width: 0, height: 0};
    if (!broken) { try { box = root.getBBox(); } catch (e) {} }
    const img = broken ? null : await asImage();
    out.width = box.width; out.height = box.height;
    out.rendered = !broken && box.width > 0 && box.height > 0 && img !== null && img.naturalWidth > 0;
  } else if (type.startsWith("image/")) {
    out.kind = "image";
    const img = await asImage();
    out.width = img ? img.naturalWidth : 0; out.height = img ? img.naturalHeight : 0;
    out.rendered = out.width > 0 && out.height > 0;
  } else if (type === "text/html" || type === "application/xhtml+xml") {
    out.kind = "html";
  }
  return JSON.stringify(out);
})()"""


class BrowserUnavailable(Exception):
    """The browser was not found or did not come up."""


class CheckFailed(Exception):
    """The page or the script went wrong; the run says so and exits 1."""


class Interrupted(BaseException):
    """A terminating signal arrived; cleaned up, then the signal again."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def find_browser():
    named = os.environ.get("PELKON_CHROMIUM")
    if named:
        path = shutil.which(named)
        if not path:
            raise BrowserUnavailable(f"PELKON_CHROMIUM={named} is not an executable program")
        return path
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    raise BrowserUnavailable("neither chromium nor chromium-browser is on PATH "
                             "(set PELKON_CHROMIUM to the browser's path)")


def browser_flags(profile, width=1280):
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--remote-debugging-pipe", f"--user-data-dir={profile}",
             "--no-default-browser-check", "--disable-extensions", "--disable-dev-shm-usage",
             "--mute-audio", "--hide-scrollbars", f"--window-size={width},900",
             "--host-resolver-rules=MAP * ~NOTFOUND"]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")
    return flags + ["about:blank"]


class Browser:
    """One headless browser process group spoken to over the DevTools pipe."""

    def __init__(self, deadline, width=1280):
        self.deadline = deadline
        self.width = width
        self.proc = None
        self.profile = None
        self.log = None
        self.to_browser = self.from_browser = -1
        self.buffer = b""
        self.next_id = 0
        self.replies = {}
        self.listeners = []  # functions given each event message

    def start(self):
        program = find_browser()
        # The browser's lock socket lies in its temporary folder, a path of at
        # most 107 bytes: short names, and /tmp when TMPDIR is too long.
        base = tempfile.gettempdir()
        if len(base) + len("/pelkon-br-12345678/t/org.chromium.Chromium.123456/SingletonSocket") > 107:
            base = "/tmp"
        try:
            self.profile = tempfile.mkdtemp(prefix="pelkon-br-", dir=base)
            self.log = open(os.path.join(self.profile, "browser.log"), "w+b")
        except OSError as e:
            raise BrowserUnavailable(f"no temporary folder for the browser in {base}: {e.strerror}") from e
        # The browser reads commands on fd 3 and writes replies on fd 4.
        cmd_read, self.to_browser = os.pipe()
        self.from_browser, reply_write = os.pipe()
        child_in = fcntl.fcntl(cmd_read, fcntl.F_DUPFD_CLOEXEC, 10)
        child_out = fcntl.fcntl(reply_write, fcntl.F_DUPFD_CLOEXEC, 10)
        for fd in (cmd_read, reply_write):
            os.close(fd)

        def place_pipes():
            os.dup2(child_in, 3)
            os.dup2(child_out, 4)

        # What the browser writes besides its profile (crash database, caches,
        # temporary files) stays in the same directory.
        env = dict(os.environ)
        for variable, folder in (("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache"),
                                 ("TMPDIR", "t")):
            env[variable] = os.path.join(self.profile, folder)
            os.mkdir(env[variable])
        try:
            self.proc = subprocess.Popen(
                [program] + browser_flags(os.path.join(self.profile, "profile"), self.width),
                stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log, env=env,
                close_fds=False, preexec_fn=place_pipes, start_new_session=True)
        except OSError as e:
            raise BrowserUnavailable(f"cannot start {program}: {e.strerror}") from e
        finally:
            os.close(child_in)
            os.close(child_out)
        os.set_blocking(self.to_browser, False)
        try:
            self.call("Browser.getVersion", timeout=min(20.0, self.remaining()))
        except CheckFailed as e:
            raise BrowserUnavailable(f"{program} did not answer: {e}{self.log_tail()}") from e

    def remaining(self):
        return self.deadline - time.monotonic()

    def log_tail(self):
        if not self.log:
            return ""
        self.log.flush()
        self.log.seek(0)
        lines = self.log.read().decode("utf-8", "replace").strip().splitlines()[-8:]
        return "".join("\n  " + line for line in lines)

    def send(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        data = json.dumps(message).encode() + b"\0"
        while data:
            self.wait_fd(self.to_browser, writing=True, what=method)
            try:
                data = data[os.write(self.to_browser, data):]
            except BlockingIOError:
                continue
            except OSError as e:
                raise CheckFailed(f"the browser closed its pipe ({e.strerror})") from e
        return self.next_id

    def wait_fd(self, fd, writing, what):
        left = self.remaining()
        if left <= 0:
            raise CheckFailed(f"timed out waiting for {what}")
        if writing:
            _, ready, _ = select.select([], [fd], [], left)
        else:
            ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            raise CheckFailed(f"timed out waiting for {what}")

    def pump(self, what, until=None):
        """Reads one message (waiting at most until `until` or the deadline);
        False when that time passed first."""
        while b"\0" not in self.buffer:
            left = self.remaining() if until is None else min(self.remaining(), until - time.monotonic())
            if left <= 0:
                if until is not None and self.remaining() > 0:
                    return False
                raise CheckFailed(f"timed out waiting for {what}")
            ready, _, _ = select.select([self.from_browser], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.from_browser, 1 << 20)
            if not chunk:
                raise CheckFailed(f"the browser ended while waiting for {what}")
            self.buffer += chunk
        raw, self.buffer = self.buffer.split(b"\0", 1)
        message = json.loads(raw)
        if "id" in message:
            self.replies[message["id"]] = message
        else:
            for listener in list(self.listeners):
                listener(message)
        return True

    def call(self, method, params=None, session=None, timeout=None):
        """Sends a command and returns its result; CheckFailed on an error
        reply or when no reply comes in time."""
        number = self.send(method, params, session)
        until = None if timeout is None else time.monotonic() + timeout
        while number not in self.replies:
            if not self.pump(method, until):
                raise CheckFailed(f"no answer to {method} within {timeout:.0f} s")
        reply = self.replies.pop(number)
        if "error" in reply:
            raise CheckFailed(f"{method}: {reply['error'].get('message', reply['error'])}")
        return reply.get("result", {})

    def close(self):
        """Ends the whole process group and removes the profile; safe to call
        on any path, more than once."""
        if self.proc is not None:
            # Nothing in the profile is kept, so no orderly shutdown.
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except OSError:
                pass
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pass
            # The browser's helpers go too before the folder they write
            # into is removed.
            for _ in range(100):
                if not still_running(self.proc.pid, self.profile):
                    break
                time.sleep(0.02)
            self.proc = None
        for fd in (self.to_browser, self.from_browser):
            if fd >= 0:
                os.close(fd)
        self.to_browser = self.from_browser = -1
        if self.log:
            self.log.close()
            self.log = None
        if self.profile:
            for _ in range(3):
                shutil.rmtree(self.profile, ignore_errors=True)
                if not os.path.exists(self.profile):
                    break
                time.sleep(0.1)
            self.profile = None


def still_running(group, folder):
    """Whether a process of the group, or one naming the folder on its
    command line (the crash handler leaves the group), still runs; zombies
    waiting for init to collect them do not count."""
    try:
        entries = [name for name in os.listdir("/proc") if name.isdigit()]
    except OSError:
        try:
            os.killpg(group, 0)
            return True
        except OSError:
            return False
    marker = os.fsencode(folder)
    for name in entries:
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                fields = f.read().rsplit(b")", 1)[1].split()
            if fields[0] in (b"Z", b"X"):
                continue
            if int(fields[2]) == group:
                return True
            with open(f"/proc/{name}/cmdline", "rb") as f:
                if marker in f.read():
                    return True
        except (OSError, IndexError, ValueError):
            continue
    return False


class Tab:
    """A page target attached over a flat session, with its errors gathered."""

    def __init__(self, browser, with_binding=False):
        self.browser = browser
        self.errors = []
        self.loads = set()  # loader ids whose document has loaded
        self.crashed = False
        self.requests = {}
        self.bindings = []
        self.target = browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        self.session = browser.call("Target.attachToTarget",
                                    {"targetId": self.target, "flatten": True})["sessionId"]
        browser.listeners.append(self.on_event)
        for domain in ("Page", "Runtime", "Log", "Network"):
            self.call(f"{domain}.enable")
        self.call("Page.setLifecycleEventsEnabled", {"enabled": True})
        if with_binding:
            self.call("Runtime.addBinding", {"name": BINDING})

    def call(self, method, params=None):
        return self.browser.call(method, params, self.session)

    def note(self, kind, text, url="", line=None):
        self.errors.append({"kind": kind, "text": text, "url": url, "line": line})

    def on_event(self, message):
        if message.get("sessionId") != self.session:
            if (message.get("method") == "Target.detachedFromTarget"
                    and message["params"].get("sessionId") == self.session):
                self.crashed = True
            return
        method, params = message.get("method"), message.get("params", {})
        if method == "Page.lifecycleEvent" and params.get("name") == "load":
            self.loads.add(params.get("loaderId"))
        elif method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
            frame = (params.get("stackTrace") or {}).get("callFrames") or [{}]
            text = " ".join(describe(arg) for arg in params.get("args", []))
            self.note("console", text, frame[0].get("url", ""), line_of(frame[0]))
        elif method == "Runtime.exceptionThrown":
            details = params.get("exceptionDetails", {})
            text = details.get("text", "")
            if details.get("exception", {}).get("description"):
                text += " " + details["exception"]["description"].splitlines()[0]
            self.note("exception", text.strip(), details.get("url", ""), line_of(details))
        elif method == "Log.entryAdded":
            entry = params.get("entry", {})
            # Failed loads come from the network events, once each.
            if entry.get("level") == "error" and entry.get("source") != "network":
                self.note("log", entry.get("text", ""), entry.get("url", ""), line_of(entry))
        elif method == "Network.requestWillBeSent":
            self.requests[params.get("requestId")] = params.get("request", {}).get("url", "")
        elif method == "Network.responseReceived":
            response = params.get("response", {})
            if response.get("status", 0) >= 400:
                self.note("load", f"HTTP {response['status']}", response.get("url", ""))
        elif method == "Network.loadingFailed" and not params.get("canceled"):
            self.note("load", params.get("errorText", "failed"),
                      self.requests.get(params.get("requestId"), ""))
        elif method == "Runtime.bindingCalled" and params.get("name") == BINDING:
            self.bindings.append(params.get("payload", ""))
        elif method == "Page.javascriptDialogOpening":
            # Nobody is there to answer: noted, and dismissed so the page goes on.
            self.note("dialog", f"{params.get('type', 'alert')}: {params.get('message', '')}",
                      params.get("url", ""))
            self.browser.send("Page.handleJavaScriptDialog", {"accept": False}, self.session)
        elif method == "Inspector.targetCrashed":
            self.crashed = True

    def navigate(self, url):
        """Opens url and waits for its load event; the error text when the
        navigation itself failed, else None."""
        result = self.call("Page.navigate", {"url": url})
        if result.get("errorText"):
            return result["errorText"]
        while result.get("loaderId") not in self.loads:
            if self.crashed:
                raise CheckFailed(f"the page crashed while loading {url}")
            self.browser.pump(f"the load of {url}")
        return None

    def evaluate(self, expression, what):
        """Runs expression (a promise of a JSON text) and returns
        (value, exception text or None), handling helper requests from the
        page meanwhile."""
        number = self.browser.send("Runtime.evaluate", {
            "expression": expression, "awaitPromise": True, "returnByValue": True},
            self.session)
        while number not in self.browser.replies:
            if self.crashed:
                raise CheckFailed(f"the page crashed while running {what}")
            if self.bindings:
                self.serve(self.bindings.pop(0))
                continue
            self.browser.pump(what)
        reply = self.browser.replies.pop(number)
        if "error" in reply:
            raise CheckFailed(f"{what}: {reply['error'].get('message')}")
        result = reply["result"]
        if "exceptionDetails" in result:
            return None, exception_text(result["exceptionDetails"])
        text = result.get("result", {}).get("value")
        return (None if text is None else json.loads(text)), None

    def serve(self, payload):
        request = json.loads(payload)
        try:
            value = HELPERS[request["op"]](self, request.get("args", {}))
            ok = True
        except CheckFailed as e:
            value, ok = str(e), False
        self.call("Runtime.evaluate", {"expression": "globalThis.__pelkonHarnessReply(%d, %s, %s)" % (
            request["id"], "true" if ok else "false", json.dumps(value))})

    def close(self):
        self.browser.listeners.remove(self.on_event)
        try:
            self.browser.call("Target.closeTarget", {"targetId": self.target})
        except CheckFailed:
            pass


def describe(arg):
    if "value" in arg:
        return arg["value"] if isinstance(arg["value"], str) else json.dumps(arg["value"])
    return arg.get("description", arg.get("type", ""))


def line_of(where):
    return where["lineNumber"] + 1 if isinstance(where.get("lineNumber"), int) else None


def exception_text(details):
    description = details.get("exception", {}).get("description")
    return description or details.get("text", "exception")


def help_click(tab, args):
    x, y = float(args["x"]), float(args["y"])
    tab.call("Input.dispatchMouseEvent", {"type": "mouseMoved", "x": x, "y": y})
    for kind in ("mousePressed", "mouseReleased"):
        tab.call("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y, "button": "left",
                                              "buttons": 1 if kind == "mousePressed" else 0,
                                              "clickCount": 1})
    return True


def help_open_link(tab, args):
    url = args["url"]
    other = Tab(tab.browser)
    try:
        error = other.navigate(url)
        out = {"url": url, "loaded": error is None, "error": error, "contentType": None,
               "kind": None, "rendered": None, "width": 0, "height": 0}
        if error is None:
            probe, failure = other.evaluate(LINK_PROBE, f"the look at {url}")
            if failure:
                raise CheckFailed(f"openLink: cannot look at {url}: {failure}")
            out.update(probe)
        out["console_errors"] = other.errors
        return out
    finally:
        other.close()


def help_wait_for(tab, args):
    expression, limit = args["expression"], float(args.get("timeoutMs", 5000)) / 1000
    end = time.monotonic() + limit
    # The value comes back as JSON text, "" while it is falsy.
    probe = ("Promise.resolve(%s).then(v => { if (!v) return \"\";"
             " try { return JSON.stringify(v) || \"true\"; } catch (e) { return \"true\"; } })"
             % f"(\n{expression}\n)")
    while True:
        result = tab.call("Runtime.evaluate", {"expression": probe, "returnByValue": True,
                                               "awaitPromise": True})
        if "exceptionDetails" in result:
            raise CheckFailed(f"waitFor: {exception_text(result['exceptionDetails'])}")
        value = result.get("result", {}).get("value")
        if value:
            return json.loads(value)
        if time.monotonic() > end:
            raise CheckFailed(f"waitFor: still false after {limit * 1000:.0f} ms: {expression}")
        time.sleep(0.02)


HELPERS = {"click": help_click, "openLink": help_open_link, "waitFor": help_wait_for}


def screenshot(tab, path):
    size = tab.call("Page.getLayoutMetrics").get("cssContentSize", {})
    clip = {"x": 0, "y": 0, "scale": 1, "width": max(1, min(size.get("width", 1280), 16384)),
            "height": max(1, min(size.get("height", 900), 16384))}
    data = tab.call("Page.captureScreenshot", {"format": "png", "clip": clip,
                                               "captureBeyondViewport": True})["data"]
    folder = os.path.dirname(os.path.abspath(path))
    try:
        fd, temporary = tempfile.mkstemp(prefix=".screenshot-", dir=folder)
    except OSError as e:
        raise CheckFailed(f"cannot write the screenshot in {folder}: {e.strerror}") from e
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(base64.b64decode(data))
        os.replace(temporary, path)
    except OSError as e:
        os.unlink(temporary)
        raise CheckFailed(f"cannot write the screenshot {path}: {e.strerror}") from e
    except BaseException:
        os.unlink(temporary)
        raise


def run(page, script_name, script, shot, timeout, width=1280):
    browser = Browser(time.monotonic() + timeout, width)
    try:
        browser.start()
        tab = Tab(browser, with_binding=True)
        error = tab.navigate(pathlib.Path(page).as_uri())
        if error:
            raise CheckFailed(f"{page} did not load: {error}")
        _, failure = tab.evaluate(PRELUDE + "\n;JSON.stringify(null)", "the helpers")
        if failure:
            raise CheckFailed(f"the helpers could not be set up in the page: {failure}")
        # The script's lines keep their numbers in stack traces.
        expression = ("(async ({click, openLink, waitFor}) => {%s\n})(globalThis.__pelkonHelpers)"
                      ".then(value => JSON.stringify(value))\n//# sourceURL=%s"
                      % (script, os.path.basename(script_name)))
        value, failure = tab.evaluate(expression, "the script")
        if shot:
            screenshot(tab, shot)
        out = {"result": value, "console_errors": tab.errors}
        if failure:
            out["exception"] = failure
        print(json.dumps(out, indent=1))
        if failure:
            print(f"browser_check: the script threw: {failure}", file=sys.stderr)
            return 1
        return 0
    finally:
        # A signal now waits until the browser is gone.
        held = signal.pthread_sigmask(signal.SIG_BLOCK, TERMINATING)
        try:
            browser.close()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, held)


class Parser(argparse.ArgumentParser):
    def error(self, message):
        self.print_usage(sys.stderr)
        print(f"browser_check: {message}", file=sys.stderr)
        sys.exit(1)


def main():
    parser = Parser(description=__doc__.split("\n\n")[0])
    parser.add_argument("page")
    parser.add_argument("script")
    parser.add_argument("--screenshot", metavar="OUT.png")
    parser.add_argument("--timeout", type=float, default=30.0, metavar="SECONDS")
    parser.add_argument("--width", type=int, default=1280, metavar="PIXELS")
    args = parser.parse_args()
    if args.timeout <= 0:
        parser.error("--timeout must be positive")
    if not 200 <= args.width <= 16384:
        parser.error("--width must be 200 to 16384")
    page = os.path.abspath(args.page)
    if not os.path.isfile(page):
        parser.error(f"{args.page}: no such page")
    if args.screenshot and not os.path.isdir(os.path.dirname(os.path.abspath(args.screenshot))):
        parser.error(f"{args.screenshot}: no such folder")
    try:
        with open(args.script, encoding="utf-8") as f:
            script = f.read()
    except OSError as e:
        parser.error(f"{args.script}: {e.strerror}")

    def interrupt(signum, _frame):
        raise Interrupted(signum)

    for signum in TERMINATING:
        signal.signal(signum, interrupt)
    try:
        return run(page, args.script, script, args.screenshot, args.timeout, args.width)
    except BrowserUnavailable as e:
        print(f"browser_check: {e}", file=sys.stderr)
        return 2
    except CheckFailed as e:
        print(f"browser_check: {e}", file=sys.stderr)
        return 1
    except Interrupted as e:
        signal.signal(e.signum, signal.SIG_DFL)
        os.kill(os.getpid(), e.signum)
        return 128 + e.signum


if __name__ == "__main__":
    sys.exit(main())
