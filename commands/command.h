#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lumedrix {

struct AppState;
class WindowHost;

using Json = nlohmann::ordered_json;
// A command answers a JSON value, or the user-facing error text.
using CommandResult = std::expected<Json, std::string>;
using Resolver = std::function<void(CommandResult)>;

enum class CommandKind {
    Synchronous,   // runs inside the dispatch call, on the GUI thread
    Asynchronous,  // runs on the worker pool; its answer is queued back
    AnsweredLater, // starts inside the dispatch call, on the GUI thread, and answers when its work is done
};

enum class ArgType {
    StringArray,
    String,
    OptionalInteger, // absent or null: no value
};

struct ArgSpec {
    std::string_view key;
    ArgType type;
};

// Arguments after decoding: only the keys the command declared, already converted.
class CommandArgs {
public:
    using Value = std::variant<std::vector<std::string>, std::string, std::optional<std::int64_t>>;

    void set(std::string key, Value value) { m_values[std::move(key)] = std::move(value); }
    // Each reader is only valid for a key the command declared with the matching ArgType.
    std::vector<std::string> const& string_array(std::string_view key) const
    {
        return std::get<std::vector<std::string>>(find(key));
    }
    std::string const& string(std::string_view key) const { return std::get<std::string>(find(key)); }
    std::optional<std::int64_t> optional_integer(std::string_view key) const
    {
        return std::get<std::optional<std::int64_t>>(find(key));
    }

private:
    Value const& find(std::string_view key) const { return m_values.find(key)->second; }

    std::map<std::string, Value, std::less<>> m_values;
};

// What the shell supplies to every command; the page never passes these.
struct CommandContext {
    AppState& state;
    WindowHost& window;
};

// Synchronous and asynchronous commands return their answer.
using CommandHandler = std::function<CommandResult(CommandArgs const&, CommandContext&)>;
// A command answered later gets the resolver and calls it once, when its work is done.
using LaterHandler = std::function<void(CommandArgs const&, CommandContext&, Resolver)>;

struct CommandSpec {
    std::string_view name;
    CommandKind kind;
    std::vector<ArgSpec> args;
    // CommandHandler for Synchronous and Asynchronous, LaterHandler for AnsweredLater.
    std::variant<CommandHandler, LaterHandler> run;
};

// Why an argument could not be taken from a call.
struct ArgProblem {
    ArgSpec arg;
    bool missing;       // the key is absent (or the arguments are no object)
    std::string reason; // for a present value: why it does not convert
};

// The error texts of one table: the page sees these when a call names nothing, passes a bad argument,
// or its handler throws. Each table keeps the wording its callers have always seen.
struct TableWording {
    std::string (*not_found)(std::string_view name);
    std::string (*bad_arg)(std::string_view name, ArgProblem const& problem);
    std::string (*failed)(std::string_view name, std::string_view cause);
};

// The wording of the program's command table ("Command {name} not found", "invalid args `{key}` for
// command `{name}`: …").
TableWording command_wording();

struct CommandTable {
    TableWording wording = command_wording();
    std::vector<CommandSpec> specs;
};

} // namespace lumedrix
