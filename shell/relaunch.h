#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace lumedrix {

// Starts a program once this process has let go of what a second copy must not share (the
// single-instance lock, the web profile, the web engine's sockets). main() declares it before the
// application object, so it is destroyed after everything else.
class RelaunchAtExit {
public:
    RelaunchAtExit() = default;
    RelaunchAtExit(RelaunchAtExit const&) = delete;
    RelaunchAtExit& operator=(RelaunchAtExit const&) = delete;
    ~RelaunchAtExit();

    void set(std::optional<std::filesystem::path> program) { m_program = std::move(program); }

private:
    std::optional<std::filesystem::path> m_program;
};

} // namespace lumedrix
