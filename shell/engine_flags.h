#pragma once

#include <string>
#include <string_view>

namespace lumedrix {

// The engine switches the shell itself sets, in every build (release builds drop whatever the environment
// gave): each site in a renderer process of its own, so that the exam page, on another site than the app,
// can block, loop or die without stopping the app's page (its clock, heartbeats and screen images).
inline constexpr std::string_view shell_engine_flags = "--site-per-process";

// `given` (QTWEBENGINE_CHROMIUM_FLAGS as the environment had it, or empty) with the shell's switches added.
std::string with_shell_engine_flags(std::string_view given);

// Puts with_shell_engine_flags() of the environment's value back into QTWEBENGINE_CHROMIUM_FLAGS; before the
// web engine starts.
void apply_shell_engine_flags();

} // namespace lumedrix
