"""The signed-in client of the benchmarks: a session kept in the client's own store file, and
nortwick-desktop started with a page probe whose result is its report; and their yardstick,
WebKitGTK's own MiniBrowser on a page served on loopback, with the CPU time both use.

Needs a test build (./scripts/build): the page probe of the test builds reports, and the test
hooks point the client at the stand-in service.
"""

import http.server
import json
import os
import queue
import subprocess
import threading
import time

import window_fixture as fixture

MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
# The variable that turns the web view's default (DMA-BUF) renderer off; the tests' environment
# sets it, the program and its users do not.
RENDERER_OFF = "WEBKIT_DISABLE_DMABUF_RENDERER"

# Runs in the page once it has loaded: the first contentful paint as a wall-clock time, the
# route shown, and whether the session store holds a session.
PAINT_PROBE = r"""
const paint = await new Promise((resolve) => {
  const take = (entries) => entries.find((entry) => entry.name === 'first-contentful-paint');
  const found = take(performance.getEntriesByType('paint'));
  if (found) return resolve(found);
  const timer = setTimeout(() => resolve(null), 10000);
  new PerformanceObserver((list, observer) => {
    const entry = take(list.getEntries());
    if (entry) { clearTimeout(timer); observer.disconnect(); resolve(entry); }
  }).observe({type: 'paint', buffered: true});
});
await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
const ipc = window.__NORTWICK_IPC__;
const rid = await ipc.invoke('plugin:store|load', {path: 'auth.bin'});
const [token] = await ipc.invoke('plugin:store|get', {rid, key: 'access_token'});
return {
  navigation_at_ms: performance.timeOrigin,
  paint_at_ms: paint ? performance.timeOrigin + paint.startTime : null,
  drawn_at_ms: Date.now(),
  route: location.pathname + location.hash,
  signed_in: typeof token === 'string' && token !== '',
};
"""

AGREE_PROBE = "localStorage.setItem('terms-accepted', '1'); return true;"

# Both kinds of page take their times the same way: the paint entry, and the end of the first
# frame after the moment of interest (a task posted from inside that frame runs once it is drawn).
TIMING = r"""
const now = () => performance.timeOrigin + performance.now();
const afterNextFrame = () => new Promise((resolve) => requestAnimationFrame(() => {
  const channel = new MessageChannel();
  channel.port1.onmessage = () => resolve(now());
  channel.port2.postMessage(null);
}));
const firstPaint = () => new Promise((resolve) => {
  const take = (entries) => entries.find((entry) => entry.name === 'first-contentful-paint');
  const found = take(performance.getEntriesByType('paint'));
  if (found) return resolve(performance.timeOrigin + found.startTime);
  const timer = setTimeout(() => resolve(null), 20000);
  new PerformanceObserver((list, observer) => {
    const entry = take(list.getEntries());
    if (entry) { clearTimeout(timer); observer.disconnect(); resolve(performance.timeOrigin + entry.startTime); }
  }).observe({type: 'paint', buffered: true});
});
"""

# The yardstick's pages: "/" is still once drawn; "/clock" also shows a text that changes once
# a second, as the connected time does.
YARDSTICK_PAGE = """<!doctype html>
<html lang="en">
<head><meta charset="utf-8"><title>A static page</title></head>
<body>
<h1>A static page</h1>
<p>Some text, so that the first contentful paint has something to draw.</p>
<p id="clock"></p>
<script>
(async () => {
%s
  const drawn = await new Promise((resolve) => {
    const take = () => afterNextFrame().then(resolve);
    if (document.readyState === 'complete') take(); else addEventListener('load', take);
  });
  const report = {paint_at_ms: await firstPaint(), drawn_at_ms: drawn};
  fetch('/report', {method: 'POST', body: JSON.stringify(report)});
})();
if (location.pathname === '/clock') {
  const started = Date.now();
  const two = (n) => String(n).padStart(2, '0');
  setInterval(() => {
    const s = Math.floor((Date.now() - started) / 1000);
    document.getElementById('clock').textContent =
        `${two(Math.floor(s / 3600))}:${two(Math.floor(s / 60) %% 60)}:${two(s %% 60)}`;
  }, 1000);
}
</script>
</body>
</html>
""" % TIMING


class YardstickSite:
    """The yardstick's pages on loopback; each page's report lands in `reports`."""

    def __init__(self):
        self.reports = queue.Queue()
        reports = self.reports
        page = YARDSTICK_PAGE.encode("utf-8")

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Cache-Control", "no-store")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                reports.put(json.loads(body))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path="/"):
        return f"http://127.0.0.1:{self.server.server_address[1]}{path}"

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class MiniBrowser:
    """MiniBrowser on one of the site's pages; report() waits for the page's report."""

    def __init__(self, site, environment, path="/"):
        while not site.reports.empty():
            site.reports.get_nowait()
        self.site = site
        self.started_at_ms = time.time() * 1000
        self.process = subprocess.Popen([MINIBROWSER, site.url(path)], env=environment,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def report(self, timeout_s=60):
        try:
            return self.site.reports.get(timeout=timeout_s)
        except queue.Empty:
            raise RuntimeError("MiniBrowser's page did not report") from None

    def stop(self):
        fixture._stop_process(self.process)


def bench_environment(machine, display, service):
    """The machine's environment, with the cache folder a user's home has: without it the web
    view's GL keeps no shader cache and compiles its shaders again at every start."""
    environment = machine.environment(display, service)
    os.makedirs(environment["XDG_CACHE_HOME"], exist_ok=True)
    return environment


def with_renderer(environment, renderer):
    """The environment with the web view's default renderer ("default") or with it off ("off")."""
    environment = dict(environment)
    environment.pop(RENDERER_OFF, None)
    if renderer == "off":
        environment[RENDERER_OFF] = "1"
    return environment


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0  # ended meanwhile
    return int(fields[11]) + int(fields[12])  # utime + stime


def command_name(pid):
    try:
        with open(f"/proc/{pid}/comm", encoding="utf-8") as comm:
            return comm.read().strip()
    except OSError:
        return ""


def web_view_processes(pid):
    """The program pid and the web view's processes below it (web, network): what a page costs.
    The client's core, a program of its own, is left out."""
    found, pending = [pid], [pid]
    while pending:
        for child in fixture._children(pending.pop()):
            pending.append(child)
            if command_name(child).startswith("WebKit"):
                found.append(child)
    return found


def cpu_ms(pids):
    """The CPU time the processes have used so far, in ms."""
    return sum(cpu_ticks(pid) for pid in pids) * 1000 / CLOCK_TICKS


def measure_cpu(pids, seconds):
    """The CPU used by each process over `seconds`, in per cent of one CPU."""
    before = {pid: cpu_ticks(pid) for pid in pids}
    started = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - started
    return {pid: (cpu_ticks(pid) - before[pid]) / CLOCK_TICKS / elapsed * 100 for pid in pids}



class Harness:
    """nortwick-headless on the bench's machine, for its store facility."""

    def __init__(self, environment):
        self.process = subprocess.Popen([fixture.HEADLESS], env=environment, text=True,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self._next = 0
        self._expect(lambda message: message.get("harness") == "ready")

    def _expect(self, matches, timeout_s=30):
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            line = fixture._read_line(self.process.stdout, deadline - time.monotonic())
            if not line:
                break
            if line.startswith("{"):
                message = json.loads(line)
                if matches(message):
                    return message
        raise RuntimeError("nortwick-headless did not answer")

    def call(self, cmd, args):
        self._next += 1
        call_id = self._next
        self.process.stdin.write(json.dumps({"id": call_id, "cmd": cmd, "args": args}) + "\n")
        self.process.stdin.flush()
        answer = self._expect(lambda message: message.get("id") == call_id)
        if not answer["ok"]:
            raise RuntimeError(f"{cmd}: {answer['error']}")
        return answer["value"]

    def close(self):
        self.process.stdin.close()  # the page goes away: the exit path runs
        try:
            self.process.wait(fixture.STOP_TIMEOUT_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def sign_in(service, environment):
    """Signs the demo account in and keeps the session as the page's session store does."""
    harness = Harness(environment)
    try:
        device = {"device_id": harness.call("get_machine_id", {}), "device_type": "linux",
                  "device_name": harness.call("get_hostname", {})}
        status, reply = service.call("POST", "/api/v1/auth/login",
                                     {"email": "demo@example.com", "password": "demo-password",
                                      "lang": "en", **device})
        if status != 200 or not reply.get("success"):
            raise RuntimeError(f"the sign-in was refused: {status} {reply}")
        data = reply["data"]
        rid = harness.call("plugin:store|load", {"path": "auth.bin"})
        values = {
            "access_token": data["tokens"]["access_token"],
            "refresh_token": data["tokens"]["refresh_token"],
            "client_token": data["tokens"]["client_token"],
            "device_id": data["device"]["device_id"],
            "device_db_id": str(data["device"]["id"]),
            "xray_uuid": data["device"]["xray_uuid"],
            "user_profile": data["user"],
        }
        for key, value in values.items():
            harness.call("plugin:store|set", {"rid": rid, "key": key, "value": value})
        harness.call("plugin:store|save", {"rid": rid})
    finally:
        harness.close()


class Client:
    """nortwick-desktop started with a page probe; its probe line is its report."""

    def __init__(self, environment, probe):
        environment = dict(environment, NORTWICK_SHELL_PROBE=probe)
        self.started_at_ms = time.time() * 1000
        self.process = subprocess.Popen([fixture.DESKTOP], env=environment, text=True,
                                        stdout=subprocess.PIPE)

    def report(self, timeout_s=60):
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            line = fixture._read_line(self.process.stdout, deadline - time.monotonic())
            if not line:
                break
            if line.startswith('{"probe"'):
                return json.loads(line)["probe"]
        raise RuntimeError("the client's page did not report")

    def stop(self):
        fixture._stop_process(self.process)
        self.process.stdout.close()
