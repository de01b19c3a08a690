"""One module per group of service paths; each has register(router, service)."""

from . import (announcements, browser_sign_in, client_config, control, detection, endpoints, geoip,
               health, languages, probes, release, session, updater)
from . import avatar, devices, heartbeat, referrals, traffic, web_login

# The session comes before the modules that reach it as service.session.
ALL = [control, health, detection, endpoints, session, browser_sign_in, geoip, languages,
       announcements, release, probes, updater, client_config]
ALL += [traffic, devices, referrals, avatar, web_login, heartbeat]
