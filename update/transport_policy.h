#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace lumedrix {

enum class LoopbackHttp {
    Refused,
    Allowed, // test builds: a local service on 127.0.0.1, ::1 or localhost
};

// Where the updater may fetch from (the manifest, the artifact and every redirect on the way): HTTPS only.
std::expected<void, std::string> check_update_address(std::string_view scheme, std::string_view host, LoopbackHttp loopback);

} // namespace lumedrix
