#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Platform {
class FileWatch;
}

namespace Settings {

class JsonFileSource;

// Keys are compared without regard to case; ':' separates the levels of a section.
struct KeyLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};
using KeyValues = std::map<std::string, std::string, KeyLess>;

bool KeysEqual(std::string_view a, std::string_view b);

// One source of settings. Its values may change (a reloaded file); reads are thread-safe.
class Source {
public:
    virtual ~Source() = default;
    // The values as they are now. Shared, not copied: a source that changes replaces them whole.
    virtual std::shared_ptr<const KeyValues> Snapshot() const = 0;
};

// A fixed set of values.
class MemorySource : public Source {
public:
    explicit MemorySource(KeyValues values)
        : values_(std::make_shared<const KeyValues>(std::move(values))) {}
    std::shared_ptr<const KeyValues> Snapshot() const override { return values_; }

private:
    std::shared_ptr<const KeyValues> values_;
};

// Environment variables, optionally only those whose names begin with a prefix (taken off).
// "__" in a name stands for ':'.
class EnvironmentSource : public Source {
public:
    explicit EnvironmentSource(std::string prefix = {});
    // For tests: the variables as "NAME=value" strings.
    EnvironmentSource(std::string prefix, const std::vector<std::string>& variables);
    std::shared_ptr<const KeyValues> Snapshot() const override { return values_; }

private:
    std::shared_ptr<const KeyValues> values_;
};

// Command-line arguments: "key=value", "--key=value", "/key=value", "--key value", "/key value".
// A short switch ("-x") with '=' is refused; one without is skipped. A bare "--" or "/" takes the
// next argument as its value and so sets nothing with it.
class CommandLineSource : public Source {
public:
    explicit CommandLineSource(const std::vector<std::string>& arguments);
    std::shared_ptr<const KeyValues> Snapshot() const override { return values_; }

private:
    std::shared_ptr<const KeyValues> values_;
};

// Thrown when a settings source cannot be read or understood; building the host fails with it.
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Settings from ordered sources; where several hold a key, the later source wins.
class Configuration {
public:
    // Called on a watch's thread after watched files were read again, with the failures of the
    // files that kept their previous values.
    using ReloadListener = std::function<void(const Configuration& configuration,
                                              const std::vector<std::exception_ptr>& failures)>;

    Configuration();
    // Ends the watches first: their listeners read this configuration.
    ~Configuration();
    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;

    // Sources are added while the configuration is built, before it is shared or watched.
    void Add(std::shared_ptr<const Source> source);

    // Reads the files (sources of this configuration that lie in one directory) again whenever
    // one of them changes, appears or goes, then calls the listener; until the configuration
    // goes. Throws std::system_error when their directory cannot be watched.
    void WatchFiles(std::vector<std::shared_ptr<JsonFileSource>> files, ReloadListener listener);
    // Ends the watches now: the files are not read again, and a listener that runs has returned.
    // For a process about to end: the system's own teardown of a watch, which can take some
    // milliseconds, then goes on beside the rest of the stop instead of at its end.
    void StopWatching();

    std::optional<std::string> Get(std::string_view key) const;
    // Every key under a section ("Logging" gives "Logging:LogLevel:Default", ...), with its value.
    KeyValues Section(std::string_view section) const;
    // Every key with the value that wins.
    KeyValues All() const;

private:
    std::vector<std::shared_ptr<const Source>> sources_;
    std::mutex watchesMutex_;
    std::vector<std::unique_ptr<Platform::FileWatch>> watches_;
};

// Another configuration as one source, read live.
class ConfigurationSource : public Source {
public:
    explicit ConfigurationSource(std::shared_ptr<const Configuration> configuration)
        : configuration_(std::move(configuration)) {}
    std::shared_ptr<const KeyValues> Snapshot() const override {
        return std::make_shared<const KeyValues>(configuration_->All());
    }

private:
    std::shared_ptr<const Configuration> configuration_;
};

// Whole seconds written as plain decimal digits only ("5", "0"); anything else gives no value.
std::optional<long long> ParseWholeSeconds(std::string_view text);

// "true" or "false" in any case; anything else gives no value.
std::optional<bool> ParseBool(std::string_view text);

}  // namespace Settings
