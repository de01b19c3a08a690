"""GET "{base}/client/traffic": the user's traffic report.

The control path "/__stand-in/traffic" sets the answer:
  {"report": the report's data (default: a small demo report),
   "error": {"code", "message"} to answer a failure instead, with "status" (default 403)}
GET "/__stand-in/traffic-requests" answers what was received: [{method, path, query: {lang,
tz}, authorization, body}], in arrival order.
"""

import threading

from ..recording import Recorder, envelope_error
from ..router import json_reply

GB = 1024 ** 3

DEMO_REPORT = {
    "level_name": "Premium",
    "plan_name": "Monthly",
    "expires_at": "2099-12-31T00:00:00Z",
    "traffic_reset_at": "2099-01-01T00:00:00Z",
    "membership_traffic": {"usage_percent": 12.5, "used_gb": 12.5, "limit_gb": 100},
    "today": {"total_gb": 0.5, "uplink_gb": 0.1, "downlink_gb": 0.4},
    "yesterday": {"total_gb": 1.25, "uplink_gb": 0.25, "downlink_gb": 1.0},
    "last_7_days": {"total_gb": 6.0, "uplink_gb": 1.0, "downlink_gb": 5.0},
    "last_30_days": {"total_gb": 12.5, "uplink_gb": 2.5, "downlink_gb": 10.0},
    "daily_trend": [
        {"date": "2099-01-0%d" % day, "total_bytes": day * GB // 2,
         "uplink_bytes": day * GB // 8, "downlink_bytes": day * GB // 2 - day * GB // 8}
        for day in range(1, 8)
    ],
    "by_node": [
        {"node_id": 1, "node_name": "Tokyo 1", "country_code": "JP", "total_gb": 8.0,
         "total_bytes": 8 * GB},
        {"node_id": 2, "node_name": "Frankfurt 2", "country_code": "DE", "total_gb": 4.5,
         "total_bytes": 9 * GB // 2},
    ],
    "by_device": [
        {"device_id": 1, "device_name": "Desktop", "device_type": "windows", "total_gb": 10.0,
         "uplink_gb": 2.0, "downlink_gb": 8.0},
        {"device_id": 2, "device_name": "Phone", "device_type": "ios", "total_gb": 2.5,
         "uplink_gb": 0.5, "downlink_gb": 2.0},
    ],
}


class Traffic:
    def __init__(self):
        self._lock = threading.Lock()
        self._spec = {}
        self.requests = Recorder()

    def configure(self, request):
        with self._lock:
            self._spec = request.json()
        return json_reply({"ok": True})

    def report(self, request):
        self.requests.record(request)
        with self._lock:
            spec = dict(self._spec)
        if spec.get("error"):
            error = spec["error"]
            return envelope_error(spec.get("status", 403), error.get("code"), error.get("message"))
        return json_reply({"success": True, "data": spec.get("report", DEMO_REPORT)})


def register(router, service):
    traffic = Traffic()
    router.add("/__stand-in/traffic", traffic.configure, methods=("POST",))
    router.add("/__stand-in/traffic-requests", traffic.requests.serve)
    router.add("/client/traffic", traffic.report)
