// macOS backend of the window protection. NOT COMPILED: this file cannot be built on the Linux
// build machines; it has been written against the AppKit documentation only.

#include "platform/window_protection.h"

#import <AppKit/AppKit.h>
#include <dispatch/dispatch.h>

namespace lumedrix {

namespace {

    void apply(NSView* view, bool on)
    {
        NSWindow* window = [view window];
        if (window == nil)
            return;
        [window setSharingType:on ? NSWindowSharingNone : NSWindowSharingReadOnly];
    }

    class SharingTypeWindowProtection final : public WindowProtection {
    public:
        bool supported() const override { return true; }

        std::expected<void, std::string> set_protected(NativeWindowHandle handle, bool on) override
        {
            // The handle is QWidget::winId(): the NSView* of the top-level window.
            if (handle == 0)
                return std::unexpected(std::string("the window has no native view"));
            NSView* view = (__bridge NSView*)reinterpret_cast<void*>(handle);
            if ([NSThread isMainThread]) {
                apply(view, on);
                return {};
            }
            // AppKit windows may only be changed on the main thread: queue it and do not wait.
            // Qt keeps the view alive as long as the window exists, and the window outlives lockdown.
            dispatch_async(dispatch_get_main_queue(), ^{ apply(view, on); });
            return {};
        }
    };

} // namespace

std::shared_ptr<WindowProtection> system_window_protection()
{
    static auto const protection = std::make_shared<SharingTypeWindowProtection>();
    return protection;
}

} // namespace lumedrix
