// Windows only: a read-only file refuses writers; a symbolic link is not written through.

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/SharedFile.h"
#include "unit/platform/SharedFileFolder.h"

using Platform::FileError;
using Platform::FileErrorKind;
using Platform::SharedFile;
using Platform::WriteMode;

namespace {

using SharedFileWindows = TestSupport::SharedFileFolder;
using TestSupport::FromUtf8;
using TestSupport::Utf8;

// Marks the file read-only, then expects both write modes to throw AccessDenied with the native
// code kept, and a read to return the text unchanged.
TEST_F(SharedFileWindows, AReadOnlyFileIsAccessDeniedToWritersAndStaysReadable) {
    std::string path = MakeFile("hostname.txt", "EarlierLabel");
    std::filesystem::path file = folder_ / "hostname.txt";
    ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
    // The folder cannot be removed with a read-only file in it.
    auto cleanUp = [&] { SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL); };
    // Wine keeps the attribute in the Unix permission bits, which do not stop root.
    HANDLE probe = CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    // The probe asks the system directly for write access. A valid handle means the attribute is
    // not enforced here, so the expectations below could not hold.
    if (probe != INVALID_HANDLE_VALUE) {
        CloseHandle(probe);
        // GTEST_SKIP returns from the test at once, so the handle is closed and the attribute
        // reset before it.
        cleanUp();
        GTEST_SKIP() << "this system lets the read-only file be written (Wine as root)";
    }

    // The file exists, so both modes have to open it rather than create it. CreateOrTruncate must
    // also fail before it empties the file, which the read after the loop confirms.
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

TEST_F(SharedFileWindows, ReplaceRegularFileWritesNothingThroughASymbolicLink) {
    std::filesystem::path target = FromUtf8(MakeFile("target.txt", "untouched"));
    std::filesystem::path link = folder_ / "link.txt";
    std::filesystem::path dangling = folder_ / "dangling.txt";
    constexpr DWORD unprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
    // GetFileAttributesW reports on the link itself and not on its target, so this also works for
    // the dangling link.
    auto isLink = [](const std::filesystem::path& path) {
        DWORD attributes = GetFileAttributesW(path.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES &&
               (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    };
    // Wine 8 reports success and makes no link.
    bool made =
        CreateSymbolicLinkW(link.c_str(), target.c_str(), unprivileged) &&
        CreateSymbolicLinkW(dangling.c_str(), (folder_ / "nowhere.txt").c_str(), unprivileged) &&
        isLink(link) && isLink(dangling);
    if (made) {
        // The two links catch different mistakes: following the first would overwrite target.txt,
        // and following the dangling one would create nowhere.txt.
        for (const auto& path : {link, dangling}) {
            SCOPED_TRACE(Utf8(path));
            try {
                SharedFile::ReplaceRegularFile(Utf8(path), "MyHost");
                ADD_FAILURE() << "written through a symbolic link";
            } catch (const FileError& error) {
                EXPECT_EQ(error.Kind(), FileErrorKind::NotARegularFile);
                EXPECT_EQ(error.what(), "The path '" + Utf8(path) +
                                            "' is a symbolic link or another reparse point, not "
                                            "a regular file.");
            }
        }
        // The error alone does not prove that nothing was written, so the target's text and the
        // absence of nowhere.txt are checked as well.
        EXPECT_EQ(SharedFile::OpenForReading(Utf8(target)).ReadAll(), "untouched");
        EXPECT_FALSE(std::filesystem::exists(folder_ / "nowhere.txt"));
    }
    // Without links nothing above was tested, so the test reports a skip instead of a pass.
    if (!made) {
        GTEST_SKIP() << "no symbolic link can be made here";
    }
}

}  // namespace
