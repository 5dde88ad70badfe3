// The run state: one keyed store per process holding the names and URLs of
// the run. The run flow alone reads it; a build takes its inputs as arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

namespace diffzop::globalvar {

using Value = std::variant<std::int64_t, std::string>;

// Creates the empty store of the process; any access before it is an error.
void _init();
void set_value(std::string_view name, Value value);
// The stored value, or defValue when the key has never been written.
std::optional<Value> get_value(std::string_view name, std::optional<Value> defValue = std::nullopt);

// Typed reads. Without a default, a key that was never
// written raises ErrKind::missing_key; with one, the default is the answer. A value of
// another kind under the key is an error either way.
std::int64_t get_int(std::string_view name);
std::int64_t get_int(std::string_view name, std::int64_t def);
std::string get_text(std::string_view name);
std::string get_text(std::string_view name, const std::string& def);
bool has(std::string_view name);
// Forgets a key, so that a later read sees it as never written.
void erase(std::string_view name);

}  // namespace diffzop::globalvar
