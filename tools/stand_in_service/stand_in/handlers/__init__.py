"""One module per group of service paths; each has register(router, service)."""

from . import client_config, control, detection, endpoints, health, probes, release, session, updater
from . import avatar, devices, referrals, traffic, web_login

ALL = [control, health, detection, endpoints, session, release, probes, updater, client_config]
ALL += [traffic, devices, referrals, avatar, web_login]
