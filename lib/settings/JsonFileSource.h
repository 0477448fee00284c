#pragma once

#include <mutex>
#include <string>

#include "settings/Configuration.h"

namespace Settings {

// An optional JSON settings file: a missing file holds no settings; one that exists but cannot be
// read or is not JSON fails with "Failed to load configuration from file '{0}'.". Nested objects
// become sections ("DnsApi": {"BaseAddress": ...} gives "DnsApi:BaseAddress"), arrays take
// indices.
class JsonFileSource : public Source {
public:
    explicit JsonFileSource(std::string path);

    KeyValues Snapshot() const override;
    // Reads the file again: a file that has gone holds no settings from then on. On failure it
    // throws as the constructor does, and the previous values stay.
    void Reload();
    const std::string& Path() const { return path_; }

    static KeyValues Parse(const std::string& text);  // throws std::invalid_argument

private:
    KeyValues Load() const;

    std::string path_;
    mutable std::mutex mutex_;
    KeyValues values_;
};

}  // namespace Settings
