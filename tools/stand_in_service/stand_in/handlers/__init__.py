"""One module per group of service paths; each has register(router, service)."""

from . import (announcements, browser_sign_in, control, detection, endpoints, geoip, health,
               languages, probes, release, session, updater)

# The session comes before the modules that reach it as service.session.
ALL = [control, health, detection, endpoints, session, browser_sign_in, geoip, languages,
       announcements, release, probes, updater]
