#pragma once

#include <optional>
#include <string>

#include "platform/ConsoleKey.h"

namespace Keskarin {

// Where the dialogue's closing key press comes from; tests put a fake in its place.
class KeySource {
public:
    virtual ~KeySource() = default;

    // Waits for one key press and echoes it; no value when no key can be read.
    virtual std::optional<std::string> ReadKey() = 0;
};

// The console's keyboard.
class ConsoleKeySource final : public KeySource {
public:
    std::optional<std::string> ReadKey() override { return Platform::ReadKeyWithEcho(); }
};

}  // namespace Keskarin
