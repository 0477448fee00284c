#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/SharedFile.h"
#include "support/TempDir.h"

namespace TestSupport {

// The file tests' fixture: a fresh folder of the test's own, removed with everything in it.
class SharedFileFolder : public testing::Test {
protected:
    std::string PathOf(const std::string& name) const { return Utf8(folder_ / name); }

    std::string MakeFile(const std::string& name, const std::string& content) const {
        std::ofstream(folder_ / name, std::ios::binary) << content;
        return PathOf(name);
    }

    static std::string ContentOf(const std::string& path) {
        return Platform::SharedFile::OpenForReading(path).ReadAll();
    }

    TempDir dir_;
    const std::filesystem::path folder_ = dir_.Path();
};

// The error that an action raises; fails the test when it raises none.
inline Platform::FileError ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const Platform::FileError& error) {
        return error;
    }
    ADD_FAILURE() << "no FileError was raised";
    return Platform::FileError(Platform::FileErrorKind::IoError, 0, "", "none");
}

}  // namespace TestSupport
