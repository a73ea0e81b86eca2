#pragma once
// An independent mDNS responder from Debian (python3-zeroconf), for
// interoperability tests: `python3 -c kZeroconfResponder NAME ADDRESS`
// announces NAME._mesh._udp.local. at ADDRESS for 30 s.

inline constexpr char kPython[] = "/usr/bin/python3";

inline constexpr char kZeroconfResponder[] = R"(
import socket, sys, time
from zeroconf import IPVersion, ServiceInfo, Zeroconf
name, address = sys.argv[1], sys.argv[2]
zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
zc.register_service(ServiceInfo("_mesh._udp.local.", name + "._mesh._udp.local.", port=5656,
                                addresses=[socket.inet_aton(address)], server=name + ".local."))
print("registered", flush=True)
time.sleep(30)
zc.close()
)";
