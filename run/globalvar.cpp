#include "run/globalvar.hpp"

#include <map>
#include <memory>

#include "base/errors.hpp"

namespace diffzop::globalvar {
namespace {
// std::less<> lets find and count take a string_view without building a string.
std::unique_ptr<std::map<std::string, Value, std::less<>>> g_store;

auto& store() {
    if (!g_store) throw Error(ErrKind::broken_rule, "run state used before globalvar::_init()");
    return *g_store;
}

// The value under name, or nullptr when it was never written.
template <class T>
const T* find_typed(std::string_view name) {
    auto& s = store();
    auto it = s.find(name);
    if (it == s.end()) return nullptr;
    if (auto* v = std::get_if<T>(&it->second)) return v;
    throw Error(ErrKind::broken_rule, "run state key " + std::string(name) + " holds a value of another kind");
}

template <class T>
T typed(std::string_view name) {
    if (const T* v = find_typed<T>(name)) return *v;
    throw Error(ErrKind::missing_key, "run state key " + std::string(name) + " was never written");
}

template <class T>
T typed(std::string_view name, const T& def) {
    // The default covers only a missing key; a value of another kind still throws.
    const T* v = find_typed<T>(name);
    return v ? *v : def;
}
}  // namespace

// A second call replaces the store and drops all it held.
void _init() { g_store = std::make_unique<std::map<std::string, Value, std::less<>>>(); }

// Overwriting may also change the kind held under the key.
void set_value(std::string_view name, Value value) {
    auto& s = store();
    auto it = s.find(name);
    if (it == s.end())
        s.emplace(std::string(name), std::move(value));
    else
        it->second = std::move(value);
}

std::optional<Value> get_value(std::string_view name, std::optional<Value> defValue) {
    auto& s = store();
    auto it = s.find(name);
    if (it == s.end()) return defValue;
    return it->second;
}

bool has(std::string_view name) { return store().count(name) != 0; }

void erase(std::string_view name) {
    auto& s = store();
    auto it = s.find(name);
    if (it != s.end()) s.erase(it);
}

std::int64_t get_int(std::string_view name) { return typed<std::int64_t>(name); }
std::int64_t get_int(std::string_view name, std::int64_t def) { return typed<std::int64_t>(name, def); }
std::string get_text(std::string_view name) { return typed<std::string>(name); }
std::string get_text(std::string_view name, const std::string& def) { return typed<std::string>(name, def); }

}  // namespace diffzop::globalvar
