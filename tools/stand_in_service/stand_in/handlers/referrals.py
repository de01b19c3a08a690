"""The invitation programme: GET "{base}/user/referrals/stats", GET "/user/referrals/invites"
and POST "/user/referrals/apply". Their replies use camelCase keys.

The invites list pages the invites held by its query "status" ("all", "rewarded", "pending"
or "other": any other state), "offset" and "limit", with "hasMore" and a "summary" over all
invites. Apply takes {"code"}: the code held as "friend_code" (default "FRIEND1") grants the
"apply" answer; any other code is refused with 400 "REFERRAL_INVALID".

The control path "/__stand-in/referrals" sets any of
  {"stats": the stats data (default: a demo summary; its "invites" and "invitesSummary" are
   taken from the invites held unless given), "invites": [InviteItem], "friend_code": text,
   "apply": the data of a granted apply, "apply_error": {"code", "message", "status"?} to
   refuse every apply}.
GET "/__stand-in/referral-requests" answers what was received: [{method, path, query,
authorization, body}], in arrival order.
"""

import copy
import threading

from ..recording import Recorder, envelope_error
from ..router import json_reply

DEMO_INVITES = [
    {"id": n, "email": f"friend{n}@example.com", "at": "2099-01-0%dT00:00:00Z" % n,
     "status": status, "rewardDays": days, "capReached": False, "held": False}
    for n, (status, days) in enumerate(
        [("rewarded", 7), ("pending", 0), ("rewarded", 7), ("revoked", 0), ("expired", 0),
         ("pending", 0), ("rewarded", 7)], start=1)
]

DEMO_STATS = {
    "referralCode": "ADA-42",
    "rewardConfig": {"referrerRewardDays": 7, "refereeRewardDays": 3, "maxRewardDays": 90,
                     "signupWindowDays": 7, "enabled": True},
    "stats": {"totalRewardDays": 21},
    "balance": {"availableSeconds": 0, "claimableDays": 0},
    "canEnterCode": True,
    "capReached": False,
}

DEMO_APPLY = {"pending": False, "refereeRewardDays": 3, "refereeEndDate": "2099-02-01T00:00:00Z",
              "refereeHeld": False}


def _counts(invites):
    rewarded = sum(1 for item in invites if item.get("status") == "rewarded")
    pending = sum(1 for item in invites if item.get("status") == "pending")
    return {"total": len(invites), "rewarded": rewarded, "pending": pending}


def _matches(item, status):
    state = item.get("status")
    if status == "all":
        return True
    if status == "other":
        return state not in ("rewarded", "pending")
    return state == status


class Referrals:
    def __init__(self):
        self._lock = threading.Lock()
        self._spec = {"invites": copy.deepcopy(DEMO_INVITES), "friend_code": "FRIEND1"}
        self.requests = Recorder()

    def configure(self, request):
        with self._lock:
            self._spec.update(request.json())
        return json_reply({"ok": True})

    def stats(self, request):
        self.requests.record(request)
        with self._lock:
            invites = copy.deepcopy(self._spec["invites"])
            data = copy.deepcopy(self._spec.get("stats", DEMO_STATS))
        data.setdefault("invites", invites[:5])
        data.setdefault("invitesSummary", _counts(invites))
        return json_reply({"success": True, "data": data})

    def invites(self, request):
        entry = self.requests.record(request)
        query = entry["query"]
        try:
            offset = int(query.get("offset", "0"))
            limit = int(query.get("limit", "20"))
        except ValueError:
            return envelope_error(400, "VALIDATION_ERROR", "offset and limit must be numbers")
        with self._lock:
            invites = copy.deepcopy(self._spec["invites"])
        chosen = [item for item in invites if _matches(item, query.get("status", "all"))]
        items = chosen[offset:offset + limit]
        return json_reply({"success": True, "data": {
            "items": items, "hasMore": offset + len(items) < len(chosen),
            "summary": _counts(invites)}})

    def apply(self, request):
        entry = self.requests.record(request)
        code = (entry["body"] or {}).get("code")
        with self._lock:
            spec = copy.deepcopy(self._spec)
        if spec.get("apply_error"):
            error = spec["apply_error"]
            return envelope_error(error.get("status", 400), error.get("code"), error.get("message"))
        if code != spec["friend_code"]:
            return envelope_error(400, "REFERRAL_INVALID", "Invitation code is invalid.")
        return json_reply({"success": True, "data": spec.get("apply", DEMO_APPLY)})


def register(router, service):
    referrals = Referrals()
    router.add("/__stand-in/referrals", referrals.configure, methods=("POST",))
    router.add("/__stand-in/referral-requests", referrals.requests.serve)
    router.add("/user/referrals/stats", referrals.stats)
    router.add("/user/referrals/invites", referrals.invites)
    router.add("/user/referrals/apply", referrals.apply, methods=("POST",))
