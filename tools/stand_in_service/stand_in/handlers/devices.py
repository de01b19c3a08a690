"""The account's devices: GET "{base}/client/devices", DELETE and PUT "{base}/devices/{id}".

The list answers {"devices": [...], "summary": {"active", "max_devices", "can_add_more"}},
the summary counted from the devices held. DELETE removes the device whose "id" equals the
decoded path segment; PUT {"name"} renames it. An unknown id answers 404 "DEVICE_NOT_FOUND",
a rename without a name 400 "VALIDATION_ERROR".

The control path "/__stand-in/devices" sets {"devices": [...], "max_devices": N}.
GET "/__stand-in/device-requests" answers what was received: [{method, path (as sent, still
percent-encoded), id (decoded), query, authorization, body}], in arrival order.
"""

import copy
import threading
import urllib.parse

from ..recording import Recorder, envelope_error
from ..router import json_reply

DEMO_DEVICES = [
    {"id": 1, "device_name": "Desktop", "device_type": "windows", "is_current": True,
     "is_online": True, "os_name": "Windows", "os_version": "11",
     "last_active_at": "2099-01-01T00:00:00Z", "last_location": "127.0.0.1"},
    {"id": 2, "device_name": "Phone", "device_type": "ios", "is_current": False,
     "is_online": False, "os_name": "iOS", "os_version": "18",
     "last_login_at": "2098-12-01T00:00:00Z"},
]


class Devices:
    def __init__(self):
        self._lock = threading.Lock()
        self._devices = copy.deepcopy(DEMO_DEVICES)
        self._max_devices = 5
        self.requests = Recorder()

    def configure(self, request):
        spec = request.json()
        with self._lock:
            if "devices" in spec:
                self._devices = copy.deepcopy(spec["devices"])
            self._max_devices = spec.get("max_devices", self._max_devices)
        return json_reply({"ok": True})

    def list(self, request):
        self.requests.record(request)
        with self._lock:
            devices = copy.deepcopy(self._devices)
            summary = {"active": len(devices), "max_devices": self._max_devices,
                       "can_add_more": len(devices) < self._max_devices}
        return json_reply({"success": True, "data": {"devices": devices, "summary": summary}})

    def _find(self, device_id):
        for device in self._devices:
            if str(device.get("id")) == device_id:
                return device
        return None

    def change(self, request):
        device_id = urllib.parse.unquote(request.match.group(1))
        entry = self.requests.record(request, id=device_id)
        with self._lock:
            device = self._find(device_id)
            if device is None:
                return envelope_error(404, "DEVICE_NOT_FOUND", "Device not found")
            if request.method == "DELETE":
                self._devices.remove(device)
                return json_reply({"success": True, "data": None})
            name = (entry["body"] or {}).get("name")
            if not isinstance(name, str) or not name.strip():
                return envelope_error(400, "VALIDATION_ERROR", "name is required")
            device["device_name"] = name
            return json_reply({"success": True, "data": copy.deepcopy(device)})


def register(router, service):
    devices = Devices()
    router.add("/__stand-in/devices", devices.configure, methods=("POST",))
    router.add("/__stand-in/device-requests", devices.requests.serve)
    router.add("/client/devices", devices.list)
    router.add_pattern(r"/devices/([^/]+)", devices.change, methods=("DELETE", "PUT"))
