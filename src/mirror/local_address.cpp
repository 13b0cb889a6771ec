/*
 * Lists this computer's IPv4 addresses and picks the one a peer should use to reach it.
 * InterfaceAddresses reads the system's interface list, and ChooseLocalAddress walks those
 * addresses looking for one on the peer's network.
 */
#include "mirror/local_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <memory>

#include "core/text_utils.h"

namespace kv {
namespace {

struct IfAddrsFree {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};

}  // namespace

std::vector<std::string> InterfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return out;
  // Owning the list here frees it on every return path, including after the loop.
  std::unique_ptr<ifaddrs, IfAddrsFree> list(raw);
  for (ifaddrs* a = raw; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    // Interfaces that are down and loopback interfaces are skipped, so a peer on another machine
    // is never offered a loopback address.
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    // An address that inet_ntop cannot format is dropped rather than added as empty text.
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) out.emplace_back(text);
  }
  return out;
}

std::string ChooseLocalAddress(const std::vector<std::string>& candidates,
                               std::optional<std::string_view> peer) {
  std::string result = "127.0.0.1";
  // A loopback peer short-circuits before any candidate is looked at.
  if (peer && peer->substr(0, 4) == "127.") return result;
  for (const std::string& c : candidates) {
    result = c;
    if (SameSubnet(c, peer) == 1) break;
  }
  return result;
}

std::string LocalAddressForPeer(std::optional<std::string_view> peer) {
  return ChooseLocalAddress(InterfaceAddresses(), peer);
}

}  // namespace kv
