"""One module per group of service paths; each has register(router, service)."""

from . import control, detection, endpoints, health, probes, release, updater

ALL = [control, health, detection, endpoints, release, probes, updater]
