#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumedrix {

using Pid = std::int32_t;

// One process of a snapshot: its id and the short name the system reports for it (valid UTF-8).
struct ProcessEntry {
    Pid pid = 0;
    std::string name;

    bool operator==(ProcessEntry const&) const = default;
};

// The system's process list. Implementations are safe to call from several threads at once.
class ProcessSnapshotSource {
public:
    virtual ~ProcessSnapshotSource() = default;

    // A fresh listing of every process; processes that vanish while being read are left out. When
    // the list itself cannot be read, the system's reason: an empty list would pass for "nothing
    // running".
    virtual std::expected<std::vector<ProcessEntry>, std::string> snapshot() = 0;
    // The parent of a process, or nothing when it cannot be read (gone, or not visible to us).
    virtual std::optional<Pid> parent_of(Pid pid) = 0;
    // The id of the calling process.
    virtual Pid self_pid() const = 0;
};

// Sends SIGKILL, but only to the very process a snapshot saw.
class ProcessSignaller {
public:
    virtual ~ProcessSignaller() = default;

    // True when the signal was delivered. False when the process has gone, when its pid now
    // belongs to a process with another name, or when the system refuses the signal.
    virtual bool kill_if_unchanged(ProcessEntry const& process) = 0;
};

// The real backends of this platform (shared; they hold no state).
std::shared_ptr<ProcessSnapshotSource> system_process_source();
std::shared_ptr<ProcessSignaller> system_process_signaller();

// Bytes as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view bytes);

} // namespace lumedrix
