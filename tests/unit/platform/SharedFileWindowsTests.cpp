// Windows only: a read-only file refuses writers.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/SharedFile.h"

using Platform::FileError;
using Platform::FileErrorKind;
using Platform::SharedFile;
using Platform::WriteMode;

namespace {

TEST(SharedFileWindows, AReadOnlyFileIsAccessDeniedToWritersAndStaysReadable) {
    std::random_device random;
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("vt-shared-file-" + std::to_string(random()));
    std::filesystem::create_directory(folder);
    std::filesystem::path file = folder / "hostname.txt";
    std::ofstream(file, std::ios::binary) << "EarlierLabel";
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
    std::u8string utf8 = file.u8string();
    std::string path(utf8.begin(), utf8.end());
    auto cleanUp = [&] {
        SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    };
    // Wine keeps the attribute in the Unix permission bits, which do not stop root.
    HANDLE probe = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe != INVALID_HANDLE_VALUE) {
        CloseHandle(probe);
        cleanUp();
        GTEST_SKIP() << "this system lets the read-only file be written (Wine as root)";
    }

    for (WriteMode mode : {WriteMode::CreateOrTruncate, WriteMode::CreateOrOpen}) {
        try {
            SharedFile::OpenForWriting(path, mode);
            ADD_FAILURE() << "a read-only file was opened for writing";
        } catch (const FileError& error) {
            EXPECT_EQ(error.Kind(), FileErrorKind::AccessDenied);
            EXPECT_EQ(error.NativeCode(), static_cast<int>(ERROR_ACCESS_DENIED));
            EXPECT_EQ(error.what(), "Access to the path '" + path + "' is denied.");
        }
    }
    EXPECT_EQ(SharedFile::OpenForReading(path).ReadAll(), "EarlierLabel");

    cleanUp();
}

}  // namespace
