// Windows only: a read-only file refuses writers; a symbolic link is not written through.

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

TEST(SharedFileWindows, ReplaceRegularFileWritesNothingThroughASymbolicLink) {
    std::random_device random;
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("vt-shared-file-" + std::to_string(random()));
    std::filesystem::create_directory(folder);
    auto utf8 = [](const std::filesystem::path& path) {
        std::u8string text = path.u8string();
        return std::string(text.begin(), text.end());
    };
    std::filesystem::path target = folder / "target.txt";
    std::ofstream(target, std::ios::binary) << "untouched";
    std::filesystem::path link = folder / "link.txt";
    std::filesystem::path dangling = folder / "dangling.txt";
    constexpr DWORD unprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    auto isLink = [](const std::filesystem::path& path) {
        DWORD attributes = GetFileAttributesW(path.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES &&
               (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    };
    // Wine 8 reports success and makes no link.
    bool made =
        CreateSymbolicLinkW(link.c_str(), target.c_str(), unprivileged) &&
        CreateSymbolicLinkW(dangling.c_str(), (folder / "nowhere.txt").c_str(), unprivileged) &&
        isLink(link) && isLink(dangling);
    if (made) {
        for (const auto& path : {link, dangling}) {
            SCOPED_TRACE(utf8(path));
            try {
                SharedFile::ReplaceRegularFile(utf8(path), "MyHost");
                ADD_FAILURE() << "written through a symbolic link";
            } catch (const FileError& error) {
                EXPECT_EQ(error.Kind(), FileErrorKind::NotARegularFile);
                EXPECT_EQ(error.what(), "The path '" + utf8(path) +
                                            "' is a symbolic link or another reparse point, not "
                                            "a regular file.");
            }
        }
        EXPECT_EQ(SharedFile::OpenForReading(utf8(target)).ReadAll(), "untouched");
        EXPECT_FALSE(std::filesystem::exists(folder / "nowhere.txt"));
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    if (!made) {
        GTEST_SKIP() << "no symbolic link can be made here";
    }
}

}  // namespace
