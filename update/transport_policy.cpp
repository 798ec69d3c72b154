#include "update/transport_policy.h"

namespace lumedrix {

std::expected<void, std::string> check_update_address(std::string_view scheme, std::string_view host, LoopbackHttp loopback)
{
    if (host.empty())
        return std::unexpected("The update address has no host");
    if (scheme == "https")
        return {};
    bool const is_loopback = host == "127.0.0.1" || host == "localhost" || host == "::1" || host == "[::1]";
    if (scheme == "http" && loopback == LoopbackHttp::Allowed && is_loopback)
        return {};
    if (scheme == "http")
        return std::unexpected("The update address uses plain http, which is refused: updates come only over https");
    return std::unexpected("The update address uses \"" + std::string(scheme) + "\"; updates come only over https");
}

} // namespace lumedrix
