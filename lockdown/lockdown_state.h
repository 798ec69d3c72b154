#pragma once

#include "commands/command.h"

namespace lumedrix {

// The status record of the lockdown; its JSON keys keep their underscores.
struct LockdownState {
    bool process_monitor_active = false;
    bool screenshot_blocked = false;
    bool keyboard_intercepted = false;
    bool webcam_active = false;

    Json to_json() const
    {
        Json j = Json::object();
        j["process_monitor_active"] = process_monitor_active;
        j["screenshot_blocked"] = screenshot_blocked;
        j["keyboard_intercepted"] = keyboard_intercepted;
        j["webcam_active"] = webcam_active;
        return j;
    }
};

} // namespace lumedrix
