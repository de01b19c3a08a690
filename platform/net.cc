// The parts of the network seam that every backend shares.
#include "platform/address_list.h"

namespace platform {

std::optional<ResolverQuery> resolver_query(std::string_view host_and_port) {
  const std::size_t colon = host_and_port.rfind(':');
  if (colon == std::string_view::npos || host_and_port.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  ResolverQuery query{std::string(host_and_port.substr(0, colon)),
                      std::string(host_and_port.substr(colon + 1))};
  if (query.host.size() >= 2 && query.host.front() == '[' && query.host.back() == ']') {
    query.host = query.host.substr(1, query.host.size() - 2);
  }
  return query;
}

}  // namespace platform
