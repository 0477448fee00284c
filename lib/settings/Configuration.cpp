/*
 * Turns environment variables and command-line arguments into key-value maps, and answers lookups
 * over an ordered list of sources. Each source hands out an immutable snapshot, so a lookup works
 * on a stable map while a file reload swaps in a new one. Get searches from the last source back,
 * while Section and All merge from the first onward; both ways the later source wins. File watches
 * reread their files on a thread of their own and then call the listener.
 */
#include "settings/Configuration.h"

#include <cstdlib>

#include "platform/Environment.h"
#include "platform/FileWatch.h"
#include "settings/JsonFileSource.h"
#include "text/Ascii.h"

namespace Settings {

namespace {
// Only ASCII letters are folded, whatever the locale, so bytes of non-ASCII UTF-8 text compare as
// they are.
char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// With the prefix "APP_", the variable "app_Log__Level=Debug" sets "Log:Level" to "Debug". An
// entry without a name, or one that is nothing but the prefix, sets nothing.
void AddVariable(KeyValues& values, std::string_view prefix, std::string_view variable) {
    auto equals = variable.find('=');
    if (equals == std::string_view::npos || equals == 0) {
        return;
    }
    std::string_view name = variable.substr(0, equals);
    if (!prefix.empty()) {
        if (name.size() < prefix.size() || !KeysEqual(name.substr(0, prefix.size()), prefix)) {
            return;
        }
        name.remove_prefix(prefix.size());
    }
    std::string key;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '_' && i + 1 < name.size() && name[i + 1] == '_') {
            key += ':';
            // Skips the second underscore of the pair, so "A___B" becomes "A:_B".
            ++i;
        } else {
            key += name[i];
        }
    }
    if (!key.empty()) {
        values[key] = std::string(variable.substr(equals + 1));
    }
}
}  // namespace

bool KeyLess::operator()(std::string_view a, std::string_view b) const {
    std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        char x = Lower(a[i]);
        char y = Lower(b[i]);
        if (x != y) {
            return x < y;
        }
    }
    // Where one key begins the other, the shorter sorts first, which keeps this a strict order.
    return a.size() < b.size();
}

// Derived from KeyLess, so equality here always agrees with what the maps treat as one key.
bool KeysEqual(std::string_view a, std::string_view b) {
    KeyLess less;
    return !less(a, b) && !less(b, a);
}

EnvironmentSource::EnvironmentSource(std::string prefix)
    : EnvironmentSource(std::move(prefix), Platform::EnvironmentVariables()) {}

EnvironmentSource::EnvironmentSource(std::string prefix,
                                     const std::vector<std::string>& variables) {
    KeyValues values;
    for (const auto& variable : variables) {
        AddVariable(values, prefix, variable);
    }
    values_ = std::make_shared<const KeyValues>(std::move(values));
}

CommandLineSource::CommandLineSource(const std::vector<std::string>& arguments) {
    KeyValues values;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string_view argument = arguments[i];
        auto equals = argument.find('=');
        bool longSwitch = StartsWith(argument, "--") || StartsWith(argument, "/");
        // "--" also begins with "-", so long switches must be ruled out first.
        if (!longSwitch && StartsWith(argument, "-")) {
            if (equals != std::string_view::npos) {
                throw SettingsError("The short switch '" + std::string(argument) +
                                    "' is not defined in the switch mappings.");
            }
            continue;
        }
        std::string_view body = argument;
        if (StartsWith(body, "--")) {
            body.remove_prefix(2);
        } else if (StartsWith(body, "/")) {
            body.remove_prefix(1);
        }
        if (equals != std::string_view::npos) {
            // Searched again because removing the switch prefix shifted the positions. The first
            // '=' splits, so "--a=b=c" sets "a" to "b=c".
            std::size_t at = body.find('=');
            std::string key(body.substr(0, at));
            if (!key.empty()) {
                values[key] = std::string(body.substr(at + 1));
            }
            continue;
        }
        // A bare "--" or "/" names the empty key: it still takes the next argument, which then
        // sets nothing.
        if (longSwitch && i + 1 < arguments.size()) {
            // The next argument is taken even if it looks like a switch: "--a --b=1" sets "a" to
            // "--b=1" and leaves "b" unset.
            ++i;
            if (!body.empty()) {
                values[std::string(body)] = arguments[i];
            }
        }
        // Any other argument carries no setting.
    }
    values_ = std::make_shared<const KeyValues>(std::move(values));
}

Configuration::Configuration() = default;

Configuration::~Configuration() {
    watches_.clear();
}

void Configuration::Add(std::shared_ptr<const Source> source) {
    sources_.push_back(std::move(source));
}

void Configuration::WatchFiles(std::vector<std::shared_ptr<JsonFileSource>> files,
                               ReloadListener listener) {
    std::vector<std::string> paths;
    for (const auto& file : files) {
        paths.push_back(file->Path());
    }
    // Every file is read again whichever changed: it is cheap, and a change told late (after the
    // quiet spell) may stand for several files.
    std::lock_guard lock(watchesMutex_);
    // The paths were collected beforehand because the callback takes over the file list. It also
    // keeps a raw pointer to this configuration, which must therefore outlive the watch.
    watches_.push_back(std::make_unique<Platform::FileWatch>(
        paths, [this, files = std::move(files), listener = std::move(listener)] {
            std::vector<std::exception_ptr> failures;
            for (const auto& file : files) {
                try {
                    file->Reload();
                } catch (...) {
                    // Collected rather than thrown on, so that one unreadable file does not keep
                    // the others from being reread.
                    failures.push_back(std::current_exception());
                }
            }
            listener(*this, failures);
        }));
}

void Configuration::StopWatching() {
    std::lock_guard lock(watchesMutex_);
    for (const auto& watch : watches_) {
        // The stopped watches stay in the list and are destroyed with the configuration.
        watch->Stop();
    }
}

std::optional<std::string> Configuration::Get(std::string_view key) const {
    for (auto it = sources_.rbegin(); it != sources_.rend(); ++it) {
        // Holding the snapshot keeps the map alive while the found value is copied out, even if a
        // reload replaces it meanwhile. An empty value still counts as found.
        auto values = (*it)->Snapshot();
        auto found = values->find(key);
        if (found != values->end()) {
            return found->second;
        }
    }
    return std::nullopt;
}

KeyValues Configuration::Section(std::string_view section) const {
    KeyValues result;
    std::string prefix = std::string(section) + ":";
    for (const auto& source : sources_) {
        auto values = source->Snapshot();
        for (const auto& [key, value] : *values) {
            // The length test is strict, so a key that is just "Logging:" is left out of the
            // section "Logging".
            if (key.size() > prefix.size() &&
                KeysEqual(std::string_view(key).substr(0, prefix.size()), prefix)) {
                result[key] = value;
            }
        }
    }
    return result;
}

KeyValues Configuration::All() const {
    KeyValues result;
    for (const auto& source : sources_) {
        auto values = source->Snapshot();
        for (const auto& [key, value] : *values) {
            // Overwrites an earlier source's value, but the map keeps the spelling of the key that
            // came first.
            result[key] = value;
        }
    }
    return result;
}

std::optional<long long> ParseWholeSeconds(std::string_view text) {
    // Twelve digits stay below 10^12, so the sum cannot overflow. Leading zeros count towards the
    // limit.
    if (text.empty() || text.size() > 12) {
        return std::nullopt;
    }
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        // For "75" the value goes from 0 to 7, then to 7 * 10 + 5 = 75.
        value = value * 10 + (c - '0');
    }
    return value;
}

std::optional<bool> ParseBool(std::string_view text) {
    if (Text::EqualsIgnoreAsciiCase(text, "true")) {
        return true;
    }
    if (Text::EqualsIgnoreAsciiCase(text, "false")) {
        return false;
    }
    return std::nullopt;
}

}  // namespace Settings
