#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace lumedrix {

struct AppState;
class WindowHost;

using Json = nlohmann::ordered_json;
// A command answers a JSON value, or the user-facing error text.
using CommandResult = std::expected<Json, std::string>;

enum class CommandKind {
    Synchronous,  // runs inside the dispatch call, on the GUI thread
    Asynchronous, // runs on the worker pool; its answer is queued back
};

enum class ArgType {
    StringArray,
};

struct ArgSpec {
    std::string_view key;
    ArgType type;
};

// Arguments after decoding: only the keys the command declared, already converted.
class CommandArgs {
public:
    void set_string_array(std::string key, std::vector<std::string> value)
    {
        m_string_arrays[std::move(key)] = std::move(value);
    }
    // Only valid for a key the command declared as ArgType::StringArray.
    std::vector<std::string> const& string_array(std::string const& key) const
    {
        return m_string_arrays.at(key);
    }

private:
    std::map<std::string, std::vector<std::string>, std::less<>> m_string_arrays;
};

// What the shell supplies to every command; the page never passes these.
struct CommandContext {
    AppState& state;
    WindowHost& window;
};

using CommandHandler = std::function<CommandResult(CommandArgs const&, CommandContext&)>;

struct CommandSpec {
    std::string_view name;
    CommandKind kind;
    std::vector<ArgSpec> args;
    CommandHandler run;
};

} // namespace lumedrix
