#include "platform/window_protection.h"

namespace lumedrix {

namespace {

    // X11 has no way to keep a window out of another client's XGetImage or XComposite capture, so
    // there is nothing to switch. Callers see supported() == false and report the window as
    // unprotected.
    class UnsupportedWindowProtection final : public WindowProtection {
    public:
        bool supported() const override { return false; }
        std::expected<void, std::string> set_protected(NativeWindowHandle, bool) override { return {}; }
    };

} // namespace

std::shared_ptr<WindowProtection> system_window_protection()
{
    static auto const protection = std::make_shared<UnsupportedWindowProtection>();
    return protection;
}

} // namespace lumedrix
