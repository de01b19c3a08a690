"""A small W3C WebDriver client over plain HTTP on loopback, for driving the real window
through WebKitWebDriver. Every request and every wait is bounded in time."""

import base64
import http.client
import json
import select
import threading
import time

# The key under which WebDriver names an element in its answers.
ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"

REQUEST_TIMEOUT_S = 60


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"{error} ({status}): {message}")
        self.status = status
        self.error = error
        self.message = message


class Element:
    def __init__(self, session, element_id):
        self._session = session
        self.id = element_id

    def _call(self, method, suffix="", body=None):
        return self._session.call(method, f"/element/{self.id}{suffix}", body)

    def click(self):
        self._call("POST", "/click", {})

    def clear(self):
        self._call("POST", "/clear", {})

    def send_keys(self, text):
        self._call("POST", "/value", {"text": text})

    @property
    def text(self):
        return self._call("GET", "/text")

    def attribute(self, name):
        return self._call("GET", f"/attribute/{name}")

    def property(self, name):
        return self._call("GET", f"/property/{name}")

    def is_displayed(self):
        return bool(self._call("GET", "/displayed"))

    def is_enabled(self):
        return bool(self._call("GET", "/enabled"))


class Session:
    """One WebDriver session; `call` is relative to /session/{id}."""

    def __init__(self, driver, session_id, capabilities):
        self._driver = driver
        self.id = session_id
        self.capabilities = capabilities

    def call(self, method, path, body=None, timeout_s=REQUEST_TIMEOUT_S):
        return self._driver.request(method, f"/session/{self.id}{path}", body, timeout_s)

    def delete(self):
        self._driver.request("DELETE", f"/session/{self.id}")

    def set_timeouts(self, script_ms=30_000, page_load_ms=30_000, implicit_ms=0):
        self.call("POST", "/timeouts",
                  {"script": script_ms, "pageLoad": page_load_ms, "implicit": implicit_ms})

    @property
    def url(self):
        return self.call("GET", "/url")

    @property
    def title(self):
        return self.call("GET", "/title")

    def navigate(self, url):
        self.call("POST", "/url", {"url": url})

    def refresh(self):
        self.call("POST", "/refresh", {})

    def execute(self, script, *args, timeout_s=REQUEST_TIMEOUT_S):
        """Runs script (a function body) in the page and answers its return value; a page
        that does not answer within timeout_s raises OSError (TimeoutError)."""
        return _unwrap(self, self.call("POST", "/execute/sync",
                                       {"script": script, "args": list(args)}, timeout_s))

    def execute_async(self, script, *args):
        """Runs script in the page; it ends by calling its last argument with the answer."""
        return _unwrap(self, self.call("POST", "/execute/async",
                                       {"script": script, "args": list(args)}))

    def find(self, css):
        return Element(self, self.call("POST", "/element",
                                       {"using": "css selector", "value": css})[ELEMENT_KEY])

    def find_all(self, css):
        found = self.call("POST", "/elements", {"using": "css selector", "value": css})
        return [Element(self, entry[ELEMENT_KEY]) for entry in found]

    def wait_for(self, css, timeout_s=15, displayed=True):
        """The first element matching css once it exists (and is shown); fails after
        timeout_s."""
        return wait_until(lambda: self._shown(css, displayed), timeout_s,
                          f"no element {css!r} within {timeout_s} s")

    def wait_gone(self, css, timeout_s=15):
        wait_until(lambda: not self.find_all(css), timeout_s,
                   f"element {css!r} still there after {timeout_s} s")

    def _shown(self, css, displayed):
        for element in self.find_all(css):
            try:
                if not displayed or element.is_displayed():
                    return element
            except WebDriverError as error:
                if error.error != "stale element reference":
                    raise
        return None

    def screenshot_png(self):
        return base64.b64decode(self.call("GET", "/screenshot"))


def _unwrap(session, value):
    """Script answers with elements in them become Element objects."""
    if isinstance(value, dict):
        if set(value) == {ELEMENT_KEY}:
            return Element(session, value[ELEMENT_KEY])
        return {key: _unwrap(session, item) for key, item in value.items()}
    if isinstance(value, list):
        return [_unwrap(session, item) for item in value]
    return value


def _dropped(sock):
    """Whether a kept connection can no longer carry a request: between answers the driver
    sends nothing, so anything to read means it closed its end (or broke the exchange)."""
    if sock is None:
        return True
    readable, _, _ = select.select([sock], [], [], 0)
    return bool(readable)


def wait_until(predicate, timeout_s, message, interval_s=0.1):
    """The first truthy answer of predicate; AssertionError with message after timeout_s.
    A callable message is asked at the timeout, so that it tells what was seen then."""
    deadline = time.monotonic() + timeout_s
    while True:
        answer = predicate()
        if answer:
            return answer
        if time.monotonic() >= deadline:
            raise AssertionError(message() if callable(message) else message)
        time.sleep(interval_s)


class WebDriver:
    """The driver at 127.0.0.1:port, over one kept-open connection.

    WebKitWebDriver never closes its end of a connection that the client closed, so a
    connection per request would leave one socket behind in CLOSE-WAIT for each, and the
    client's side of each would hold a local port for a while."""

    def __init__(self, port, host="127.0.0.1"):
        self.host = host
        self.port = port
        self._connection = None
        self._lock = threading.Lock()

    def _open(self, timeout_s):
        if self._connection is not None and _dropped(self._connection.sock):
            self.close()
        if self._connection is None:
            connection = http.client.HTTPConnection(self.host, self.port, timeout=timeout_s)
            connection.connect()
            self._connection = connection
        self._connection.sock.settimeout(timeout_s)
        return self._connection

    def close(self):
        if self._connection is not None:
            self._connection.close()
            self._connection = None

    def request(self, method, path, body=None, timeout_s=REQUEST_TIMEOUT_S):
        payload = None if body is None else json.dumps(body).encode("utf-8")
        headers = {"Content-Type": "application/json; charset=utf-8"} if payload else {}
        with self._lock:
            connection = self._open(timeout_s)
            try:
                connection.request(method, path, body=payload, headers=headers)
                response = connection.getresponse()
                text = response.read().decode("utf-8")
                if response.will_close:
                    self.close()
            except BaseException:
                # Never sent twice: a request that may have reached the driver is not repeated.
                self.close()
                raise
        answer = json.loads(text) if text else {}
        value = answer.get("value") if isinstance(answer, dict) else None
        if response.status >= 400 or (isinstance(value, dict) and "error" in value
                                      and response.status != 200):
            value = value or {}
            raise WebDriverError(response.status, value.get("error", "unknown error"),
                                 value.get("message", text))
        return value

    def ready(self):
        try:
            return bool(self.request("GET", "/status", timeout_s=2).get("ready"))
        except (OSError, ValueError, WebDriverError):
            return False

    def new_session(self, capabilities, timeout_s=REQUEST_TIMEOUT_S):
        value = self.request("POST", "/session",
                             {"capabilities": {"alwaysMatch": capabilities}}, timeout_s)
        return Session(self, value["sessionId"], value.get("capabilities", {}))
