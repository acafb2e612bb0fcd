/*
 * Builds the service origins by laying environment values over the release ones. Each non-empty
 * variable goes through a strict parser that returns one normalized spelling, and the first bad
 * value stops the whole set, so no partly replaced origins come back. The lookup is passed in as a
 * function; only the last step reads the real environment and turns an error into a fatal start-up
 * error.
 */
#include "test_build/env_origins.h"

#include <boost/url/parse.hpp>
#include <cctype>
#include <cstdlib>

#include "platform/process_exit.h"

namespace velmor::test_build {

namespace {

constexpr std::string_view kAccepted = "an https origin or http://127.0.0.1:PORT, with no path";

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

platform::Error not_an_origin() {
  return platform::make_error("origin", "not " + std::string(kAccepted));
}

}  // namespace

platform::Result<std::string> parse_origin(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return not_an_origin();
  const auto& u = *parsed;
  if (!u.has_authority() || u.has_userinfo() || !u.encoded_path().empty() || u.has_query())
    return not_an_origin();
  const std::string scheme = lower(u.scheme());
  const std::string host = lower(u.encoded_host());
  if (host.empty()) return not_an_origin();
  const bool has_port = u.has_port();
  // port_number() is also 0 for a number above 65535, so "65536" is refused here along with "0".
  if (has_port && (u.port().empty() || u.port_number() == 0)) return not_an_origin();
  // Refuses leading zeros: "0443" reads as 443, which prints as "443" and differs from the text.
  if (has_port && std::to_string(u.port_number()) != u.port()) return not_an_origin();
  if (scheme == "https") {
    // Only names need this test, which refuses percent escapes and underscores; the parser has
    // already checked IP literals, whose brackets and colons would fail it.
    if (u.host_type() == boost::urls::host_type::name) {
      for (unsigned char c : host)
        if (!std::isalnum(c) && c != '-' && c != '.') return not_an_origin();
    }
  } else if (scheme != "http" || host != "127.0.0.1" || !has_port) {
    return not_an_origin();
  }
  return scheme + "://" + host + (has_port ? ":" + std::string(u.port()) : std::string());
}

platform::Result<ServiceOrigins> origins_from(const GetEnv& getenv) {
  ServiceOrigins origins = release_origins();
  for (auto [variable, slot] :
       {std::pair{kApiOriginVariable, &origins.api}, std::pair{kWebOriginVariable, &origins.web}}) {
    const char* value = getenv(variable);
    if (!value || !*value) continue;
    auto origin = parse_origin(value);
    if (!origin)
      return platform::make_error("origin",
                                  std::string(variable) + " is " + origin.error().message);
    *slot = std::move(*origin);
  }
  return origins;
}

ServiceOrigins origins_from_environment() {
  auto origins = origins_from([](const char* name) { return std::getenv(name); });
  if (!origins) platform::fatal_startup_error("service origins", origins.error().message);
  return std::move(*origins);
}

}  // namespace velmor::test_build
