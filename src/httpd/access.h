// The checks behind Router::Admit. Internal to httpd.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvr::httpd {

// True when `authorization` (a header value) is "Bearer <token>", the scheme
// in any letter case; the token is compared in constant time.
bool BearerMatches(std::string_view authorization, std::string_view token);

// True when `origin` (a header value) is in `allowed` (ParseOrigins' form):
// trimmed, scheme and host compared ignoring letter case, the port exactly.
bool OriginAllowed(std::string_view origin, const std::vector<std::string>& allowed);

}  // namespace kvr::httpd
