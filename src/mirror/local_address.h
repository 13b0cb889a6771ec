// The address of this computer that goes into stream URLs for a given peer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// The IPv4 addresses of this computer's interfaces that are up, in the order
// the system lists them, loopback excluded.
std::vector<std::string> InterfaceAddresses();

// Walks the candidates in order; each in turn becomes the result and the walk
// stops at the first that is on the peer's network (SameSubnet: an empty
// candidate or one beginning with "0", no peer, or the first three numbers
// equal). Without candidates the result is "127.0.0.1"; so it is for a
// loopback peer, which reaches this computer only there.
std::string ChooseLocalAddress(const std::vector<std::string>& candidates,
                               std::optional<std::string_view> peer);

// ChooseLocalAddress over InterfaceAddresses().
std::string LocalAddressForPeer(std::optional<std::string_view> peer);

}  // namespace kv
