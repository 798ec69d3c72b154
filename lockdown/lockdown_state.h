#pragma once

namespace lumedrix {

// The status record of the lockdown.
struct LockdownState {
    bool process_monitor_active = false;
    bool screenshot_blocked = false;
    bool keyboard_intercepted = false;
    bool webcam_active = false;

    // The record for a lockdown flag. The screenshot field also needs a platform that can
    // protect a window: it never claims a protection that does not exist. Nothing captures the
    // keyboard or the camera; the keyboard field mirrors the flag and the camera one stays false.
    static LockdownState for_flag(bool active, bool screenshot_protection_supported)
    {
        return { active, active && screenshot_protection_supported, active, false };
    }

    bool operator==(LockdownState const&) const = default;
};

} // namespace lumedrix
