"""GET "{base}/client/geoip": the country of the caller.

Answers {"success": true, "data": {"country_code": "US", "ip": the caller's address}} unless the
control path "/__stand-in/geoip" sets another answer:
  {"path"?: exact request path (default: every base), "country_code"?: text or null (left out
   of the data when null)}
Failures and delays are scripted with "/__stand-in/reply".
"""

from ..router import PathSpecs, json_reply

DEFAULT_COUNTRY = "US"


class GeoIp:
    def __init__(self):
        self.specs = PathSpecs()

    def serve(self, request):
        spec = self.specs.lookup(request.path) or {}
        country = spec.get("country_code", DEFAULT_COUNTRY)
        data = {"ip": request.client or ""}
        if country is not None:
            data["country_code"] = country
        return json_reply({"success": True, "data": data})


def register(router, service):
    geoip = GeoIp()
    router.add("/__stand-in/geoip", geoip.specs.configure, methods=("POST",))
    router.add("/client/geoip", geoip.serve)
