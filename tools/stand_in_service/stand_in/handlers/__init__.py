"""One module per group of service paths; each has register(router, service)."""

from . import control, detection, endpoints, health, probes, release

ALL = [control, health, detection, endpoints, release, probes]
