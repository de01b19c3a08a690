"""GET "{base}/client/config": the node configuration of the signed-in account.

The answer is {"success": true, "data": {"user", "client_template", "cn_relay_servers",
"membership", "routing_presets", "nodes"}} for the current access token of the session group,
401 "AUTH_INVALID_TOKEN" without it. The control path "/__stand-in/client-config" replaces the
script with
  {"template": "standard" (default) | "no-inbounds" | "one-inbound" | "own-api" | a template,
   "relays": false (default: direct mode) | true (the two stand-in relays) | a relay list,
   "nodes": a node list (default: the four stand-in nodes), "user": {uuid, email},
   "membership": a membership record, "routing_presets": a presets object (default null),
   "error": {"code", "message", "status"?: 200} answered instead of the data}
(keys left out take their defaults). GET "/__stand-in/client-config-requests" answers
[{"query": text, "authorized": bool}] of every request, in arrival order.

Node and relay addresses are loopback ones, so a client can connect through the fake core.
"""

import copy
import threading

from ..router import json_reply

_SAMPLE = {
    "tag": "sample",
    "protocol": "vless",
    "settings": {"vnext": [{
        "address": "sample.invalid",
        "port": 443,
        "users": [{"id": "sample-id", "email": "sample@invalid", "encryption": "none",
                   "flow": "xtls-rprx-vision"}],
    }]},
    "streamSettings": {"network": "tcp", "security": "reality",
                       "realitySettings": {"serverName": "www.example.com", "fingerprint": "chrome",
                                           "publicKey": "stand-in-public-key", "shortId": "01"}},
}

_SNIFFING = {"enabled": True, "destOverride": ["http", "tls"]}

_STANDARD = {
    "log": {"loglevel": "warning"},
    "dns": {"servers": ["1.1.1.1", "localhost"]},
    "inbounds": [
        {"tag": "socks", "port": 10808, "protocol": "socks",
         "settings": {"auth": "noauth", "udp": True}, "sniffing": _SNIFFING},
        {"tag": "http", "port": 10809, "protocol": "http", "settings": {}, "sniffing": _SNIFFING},
    ],
    "outbounds": [
        _SAMPLE,
        {"tag": "direct", "protocol": "freedom"},
        {"tag": "block", "protocol": "blackhole"},
    ],
    "routing": {
        "domainStrategy": "IPIfNonMatch",
        "balancers": [{"tag": "proxy-balancer", "selector": ["proxy-"]}],
        "rules": [
            {"type": "field", "ip": ["geoip:private"], "outboundTag": "direct"},
            {"type": "field", "domain": ["geosite:cn"], "outboundTag": "direct"},
            {"type": "field", "ip": ["geoip:cn"], "outboundTag": "direct"},
            {"type": "field", "domain": ["geosite:category-ads-all"], "outboundTag": "block"},
            {"type": "field", "network": "tcp,udp", "balancerTag": "proxy-balancer"},
        ],
    },
}


_TEMPLATE_NAMES = ("standard", "no-inbounds", "one-inbound", "own-api")


def _template(name):
    template = copy.deepcopy(_STANDARD)
    if name == "no-inbounds":
        del template["inbounds"]
    elif name == "one-inbound":
        template["inbounds"] = template["inbounds"][:1]
    elif name == "own-api":
        template["inbounds"].append({"tag": "api", "listen": "127.0.0.1", "port": 10090,
                                     "protocol": "dokodemo-door",
                                     "settings": {"address": "127.0.0.1"}})
        template["api"] = {"tag": "api", "services": ["HandlerService", "StatsService"]}
        template["routing"]["rules"].insert(
            0, {"type": "field", "inboundTag": ["api"], "outboundTag": "api"})
    return template


def _node(node_id, code, country, city, extra=None):
    node = {
        "id": node_id, "node_code": code, "node_name": f"{city} {node_id:02d}",
        "country_name": country, "country_code": code[:2], "region": "", "city": city,
        "tags": "stand-in", "status": "active", "health_status": "healthy",
        "server_ip": f"127.0.0.{10 + node_id}", "server_port": 21000 + node_id,
        "sort_order": node_id, "youtube_adfree": False, "xray_config": {"protocol": "vless"},
    }
    node.update(extra or {})
    return node


_NODES = [
    _node(1, "DE-FRA", "Germany", "Frankfurt", {
        "youtube_adfree": True,
        "stream_boost": {
            "version": 1,
            "normal": {"uuid": "10000000-0000-4000-8000-000000000001",
                       "email": "1_1_0a1b2c3d@normal.tidemark.io"},
            "boost": {"uuid": "20000000-0000-4000-8000-000000000001",
                      "email": "1_1_0a1b2c3d@boost.tidemark.io"},
        },
    }),
    _node(2, "JP-TYO", "Japan", "Tokyo"),
    _node(3, "US-DAL", "United States", "Dallas", {"relay_latency_ms": 140}),
    _node(4, "HK-HKG", "Hong Kong", "Hong Kong", {"status": "maintenance"}),
]

_RELAYS = [
    {"id": 3, "server_ip": "127.0.0.33", "server_port": 23003},
    {"id": 7, "server_ip": "127.0.0.37", "server_port": 23007,
     "dialer_config": {"protocol": "vless", "settings": {"vnext": [{
         "address": "relay.invalid", "port": 1,
         "users": [{"encryption": "none"}]}]},
         "streamSettings": {"network": "tcp", "security": "none"}}},
]

_DEFAULT_SCRIPT = {
    "template": "standard",
    "relays": False,
    "nodes": _NODES,
    "user": {"uuid": "00000000-0000-4000-8000-000000000001", "email": "demo@example.com"},
    "membership": {"node_selection_mode": "free_select", "is_active": True,
                   "level_name": "Stand-in", "expires_at": "2099-12-31T00:00:00Z",
                   "traffic_used": 0, "traffic_limit": 107374182400},
    "routing_presets": None,
    "error": None,
}


class ClientConfig:
    def __init__(self, service):
        self._service = service
        self._lock = threading.Lock()
        self._script = dict(_DEFAULT_SCRIPT)
        self._requests = []

    def configure(self, request):
        script = {**_DEFAULT_SCRIPT, **request.json()}
        if isinstance(script["template"], str) and script["template"] not in _TEMPLATE_NAMES:
            return json_reply({"ok": False, "error": f"unknown template {script['template']}"}, 400)
        with self._lock:
            self._script = script
        return json_reply({"ok": True})

    def requests(self, request):
        with self._lock:
            return json_reply(list(self._requests))

    def _data(self, script):
        template = script["template"]
        relays = script["relays"]
        if relays is True:
            relays = _RELAYS
        elif relays is False:
            relays = None
        return {
            "user": script["user"],
            "client_template": {
                "config": _template(template) if isinstance(template, str) else template},
            "cn_relay_servers": copy.deepcopy(relays),
            "membership": script["membership"],
            "routing_presets": script["routing_presets"],
            "nodes": copy.deepcopy(script["nodes"]),
        }

    def serve(self, request):
        # The session group keeps the tokens; its check is shared rather than copied.
        authorized = self._service.session.signed_in_account(request) is not None
        with self._lock:
            self._requests.append({"query": request.query, "authorized": authorized})
            script = self._script
        if not authorized:
            return json_reply({"success": False,
                               "error": {"code": "AUTH_INVALID_TOKEN", "message": "Invalid token"}},
                              401)
        error = script["error"]
        if error:
            return json_reply({"success": False,
                               "error": {"code": error["code"], "message": error.get("message", "")}},
                              error.get("status", 200))
        return json_reply({"success": True, "data": self._data(script)})


def register(router, service):
    config = ClientConfig(service)
    router.add("/__stand-in/client-config", config.configure, methods=("POST",))
    router.add("/__stand-in/client-config-requests", config.requests)
    router.add("/client/config", config.serve)
