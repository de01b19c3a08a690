"""One module per group of service paths; each has register(router, service)."""

from . import client_config, control, detection, endpoints, health, probes, release, session, updater

ALL = [control, health, detection, endpoints, session, release, probes, updater, client_config]
