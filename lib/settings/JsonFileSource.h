#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "settings/Configuration.h"

namespace Settings {

// An optional JSON settings file: a missing file holds no settings; one that exists but cannot be
// read, is not JSON or is nested deeper than MaximumDepth fails with "Failed to load
// configuration from file '{0}'." (the reason nested). Nested objects become sections ("DnsApi":
// {"BaseAddress": ...} gives "DnsApi:BaseAddress"), arrays take indices. Comments and a comma
// before a closing bracket are allowed. Reading takes no stack per level and memory in proportion
// to the file.
class JsonFileSource : public Source {
public:
    // The top-level object is the first level.
    static constexpr std::size_t MaximumDepth = 256;

    explicit JsonFileSource(std::string path);

    std::shared_ptr<const KeyValues> Snapshot() const override;
    // Reads the file again: a file that has gone holds no settings from then on. On failure it
    // throws as the constructor does, and the previous values stay.
    void Reload();
    const std::string& Path() const { return path_; }

    static KeyValues Parse(const std::string& text);  // throws std::invalid_argument

private:
    KeyValues Load() const;

    std::string path_;
    mutable std::mutex mutex_;
    std::shared_ptr<const KeyValues> values_;
};

}  // namespace Settings
