"""The core's routing data files, geoip.dat and geosite.dat, with small lists of our own.

The core reads the "geoip:" and "geosite:" codes of a document from these two files beside its
executable and refuses a document whose file is missing. The files are in the core's own
format (a GeoIPList and a GeoSiteList, protocol buffers), so the fake core and a real core read
the same ones; the lists name only what the client's documents and the stand-in service's
templates use, with documentation and reserved names standing in for real countries and sites.

    geodata.py FOLDER    writes FOLDER/geoip.dat and FOLDER/geosite.dat
"""

import ipaddress
import os
import sys

GEOIP = {
    "PRIVATE": ["0.0.0.0/8", "10.0.0.0/8", "100.64.0.0/10", "127.0.0.0/8", "169.254.0.0/16",
                "172.16.0.0/12", "192.168.0.0/16", "::1/128", "fc00::/7", "fe80::/10"],
    "CN": ["203.0.113.0/24"],
}
GEOSITE = {
    "CN": ["cn.invalid"],
    "CATEGORY-ADS-ALL": ["ads.invalid"],
}
DOMAIN_TYPE_DOMAIN = 2  # a domain and its subdomains


def _varint(value):
    out = b""
    while True:
        byte, value = value & 0x7F, value >> 7
        out += bytes([byte | (0x80 if value else 0)])
        if not value:
            return out


def _field(number, payload):
    """One field: an integer as a varint, anything else as length-delimited bytes."""
    if isinstance(payload, int):
        return _varint(number << 3) + _varint(payload)
    return _varint((number << 3) | 2) + _varint(len(payload)) + payload


def geoip_dat(lists):
    """A GeoIPList from {code: ["address/prefix", ...]}."""
    entries = b""
    for code, networks in lists.items():
        cidrs = b""
        for text in networks:
            network = ipaddress.ip_network(text)
            cidrs += _field(2, _field(1, network.network_address.packed) +
                            _field(2, network.prefixlen))
        entries += _field(1, _field(1, code.encode()) + cidrs)
    return entries


def geosite_dat(lists):
    """A GeoSiteList from {code: [domain, ...]}, each domain matching its subdomains too."""
    entries = b""
    for code, domains in lists.items():
        items = b"".join(_field(2, _field(1, DOMAIN_TYPE_DOMAIN) + _field(2, domain.encode()))
                         for domain in domains)
        entries += _field(1, _field(1, code.encode()) + items)
    return entries


def write(folder):
    os.makedirs(folder, exist_ok=True)
    for name, content in (("geoip.dat", geoip_dat(GEOIP)), ("geosite.dat", geosite_dat(GEOSITE))):
        with open(os.path.join(folder, name), "wb") as out:
            out.write(content)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: geodata.py FOLDER")
    write(sys.argv[1])
