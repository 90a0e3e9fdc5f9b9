#include "Pushgateway.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

namespace {

constexpr std::string_view kSchemeEnd = "://";
constexpr std::string_view kMetricsPath = "/metrics/";
constexpr std::string_view kGroupingKeyStart = "/metrics/job/";
constexpr std::string_view kDefaultGroup = "/metrics/job/zentrak";
constexpr std::string_view kHiddenCredentials = "***";

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) ==
                             std::tolower(static_cast<unsigned char>(b));
                    });
}

// host, host:port, [v6]:port: a name or address of the characters a host
// may have, and a port of digits.
bool IsHostAndPort(std::string_view authority) {
  std::string_view host = authority;
  std::string_view port;
  const std::size_t bracket = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos &&
      (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    return host.find_first_not_of("0123456789abcdefABCDEF:.") ==
           std::string_view::npos;
  }
  return !host.empty() && host.find_first_not_of(
                              "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                              "abcdefghijklmnopqrstuvwxyz"
                              "0123456789.-_~%") == std::string_view::npos;
}

// Whether `key`, the path from "/metrics/", is a grouping key: label and
// value, pair after pair, none empty.
bool IsGroupingKey(std::string_view key) {
  std::size_t parts = 0;
  while (true) {
    const std::size_t slash = key.find('/');
    if (key.substr(0, slash).empty()) return false;
    ++parts;
    if (slash == std::string_view::npos) break;
    key.remove_prefix(slash + 1);
  }
  return parts % 2 == 0;
}

// The path that adds the job `name` to a group. A name of dots alone would
// read as "this folder" or "the one above" in a path: it goes base64url
// encoded, the form the gateway takes for such values.
std::string NamePart(std::string_view name) {
  if (name.find_first_not_of('.') != std::string_view::npos) {
    return "/name/" + std::string(name);
  }
  constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string encoded;
  for (std::size_t i = 0; i < name.size(); i += 3) {
    const std::string_view chunk = name.substr(i, 3);
    unsigned bits = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      bits = bits << 8 |
             (j < chunk.size() ? static_cast<unsigned char>(chunk[j]) : 0u);
    }
    for (std::size_t j = 0; j < 4; ++j) {
      encoded += j <= chunk.size() ? kDigits[(bits >> (18 - 6 * j)) & 63] : '=';
    }
  }
  return "/name@base64/" + encoded;
}

}  // namespace

std::optional<PushTarget> PushTargetOf(std::string_view gateway,
                                       std::string_view name) {
  // Printable ASCII only: a URL holds no blank, control character or raw
  // byte beyond, and none of them can then split what is sent.
  if (std::any_of(gateway.begin(), gateway.end(),
                  [](char c) { return c <= ' ' || c > '~'; })) {
    return std::nullopt;
  }
  if (!StartsWithNoCase(gateway, "http://") &&
      !StartsWithNoCase(gateway, "https://")) {
    return std::nullopt;
  }
  const std::size_t authorityStart =
      gateway.find(kSchemeEnd) + kSchemeEnd.size();
  if (gateway.find_first_of("?#") != std::string_view::npos) {
    return std::nullopt;
  }
  const std::size_t pathStart =
      std::min(gateway.find('/', authorityStart), gateway.size());
  const std::string_view authority =
      gateway.substr(authorityStart, pathStart - authorityStart);
  std::string_view path = gateway.substr(pathStart);
  const std::size_t at = authority.rfind('@');
  const std::size_t hostStart = at == std::string_view::npos ? 0 : at + 1;
  if (!IsHostAndPort(authority.substr(hostStart))) return std::nullopt;

  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string group;
  // "/metrics/job" at the end is a grouping key too, one without a value.
  const std::size_t key = (std::string(path) + "/").find(kGroupingKeyStart);
  if (key == std::string_view::npos) {
    group = std::string(path) + std::string(kDefaultGroup);
  } else if (IsGroupingKey(path.substr(key + kMetricsPath.size()))) {
    group = std::string(path);
  } else {
    return std::nullopt;
  }
  group += NamePart(name);

  const std::string_view beforeAuthority = gateway.substr(0, authorityStart);
  const std::string_view host = authority.substr(hostStart);
  PushTarget target;
  target.url = std::string(gateway.substr(0, pathStart)) + group;
  target.shownUrl =
      std::string(beforeAuthority) +
      (at == std::string_view::npos ? ""
                                    : std::string(kHiddenCredentials) + "@") +
      std::string(host) + group;
  return target;
}
