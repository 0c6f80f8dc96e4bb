"""Importing this makes aioice gather on loopback too: it leaves 127.0.0.1 out of its
host addresses, which in a loopback-only network leaves it no candidate at all."""
import aioice.ice

_host_addresses = aioice.ice.get_host_addresses


def _with_loopback(use_ipv4, use_ipv6):
    addresses = _host_addresses(use_ipv4, use_ipv6)
    if use_ipv4 and "127.0.0.1" not in addresses:
        addresses.append("127.0.0.1")
    return addresses


aioice.ice.get_host_addresses = _with_loopback
