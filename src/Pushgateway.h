// Where a job's gauges go on a Prometheus Pushgateway, and how the gateway
// is named in a message. Pure functions: no system service is called.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The variable that names the gateway. Only the Zentrak which times a whole
// job may see it, as with the textfile folder.
constexpr char kPushgatewayVariable[] = "ZENTRAK_PUSHGATEWAY";

// How long a push may take, and of that how long its connection: a dead or
// silent gateway delays a job's start and its end by this much at most.
constexpr unsigned kPushConnectMilliseconds = 5'000;
constexpr unsigned kPushMilliseconds = 10'000;

// The content type of the text that is pushed.
constexpr char kPrometheusTextType[] = "text/plain; version=0.0.4";

// A gateway's URL made into the one the job `name` (IsJobName) pushes to,
// with the same URL for messages, any user:password hidden as ***.
struct PushTarget {
  std::string url;
  std::string shownUrl;
};

// The URL of an http or https gateway, in printable ASCII, with a host, no
// query and no fragment, made into the group of the job `name`:
//   http://gw:9091     -> http://gw:9091/metrics/job/zentrak/name/NAME
//   http://gw/prefix   -> http://gw/prefix/metrics/job/zentrak/name/NAME
//   http://gw/metrics/job/b/instance/w1
//                      -> http://gw/metrics/job/b/instance/w1/name/NAME
// A path that holds "/metrics/job/" is a grouping key, to which only the name
// is added; any other path is where the gateway is served. Empty for
// anything else, also for a grouping key with an odd number of parts or an
// empty one.
std::optional<PushTarget> PushTargetOf(std::string_view gateway,
                                       std::string_view name);

// Whether an HTTP status says that the gateway took the push.
constexpr bool IsSuccessStatus(int status) {
  return status >= 200 && status <= 299;
}
