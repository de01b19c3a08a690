"""The signed-in client of the benchmarks: a session kept in the client's own store file, and
nortwick-desktop started with a page probe whose result is its report.

Needs a test build (./scripts/build): the page probe of the test builds reports, and the test
hooks point the client at the stand-in service.
"""

import json
import subprocess
import time

import window_fixture as fixture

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
