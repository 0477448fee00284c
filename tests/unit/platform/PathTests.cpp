/*
 * Checks the path functions with tables whose rows hold one input and the result wanted on Linux
 * and on Windows. OnWindows, read once from the separator that the code under test reports, makes
 * Expected pick the column, so the same rows serve both platforms. The last test turns from
 * made-up strings to the path of the running test program and checks that its directory, full path
 * and name agree.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/Path.h"
#include "platform/ProcessInfo.h"

namespace {

// The same tests on both platforms, each case with what each platform must give.
const bool OnWindows = Platform::PathSeparator() == '\\';

// Returns a reference to one of its arguments, so the result has to be used in the same full
// expression when the arguments are temporaries, as '/' and '\\' are.
template <typename T>
const T& Expected(const T& onLinux, const T& onWindows) {
    return OnWindows ? onWindows : onLinux;
}

}  // namespace

TEST(Path, TheSeparatorsAreThePlatforms) {
    EXPECT_EQ(Platform::PathSeparator(), Expected('/', '\\'));
    EXPECT_TRUE(Platform::IsPathSeparator('/'));
    EXPECT_EQ(Platform::IsPathSeparator('\\'), OnWindows);
    EXPECT_FALSE(Platform::IsPathSeparator(':'));
}

TEST(Path, JoinPathAddsOneSeparatorWhereNoneIs) {
    struct Case {
        const char* directory;
        const char* name;
        std::string onLinux;
        std::string onWindows;
    };
    // On Linux a backslash is an ordinary character, so "dir\\" still gets a slash; on Windows
    // either separator at the end is enough and is kept as it stands. An empty directory gets
    // none, but an empty name still leaves one at the end.
    const Case cases[] = {
        {"", "name", "name", "name"},
        {"dir", "name", "dir/name", "dir\\name"},
        {"dir/", "name", "dir/name", "dir/name"},
        {"dir\\", "name", "dir\\/name", "dir\\name"},
        {"dir", "", "dir/", "dir\\"},
        {"/", "name", "/name", "/name"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Platform::JoinPath(c.directory, c.name), Expected(c.onLinux, c.onWindows))
            << c.directory << " + " << c.name;
    }
}

TEST(Path, IsRootedPathFollowsThePlatformsRule) {
    struct Case {
        const char* path;
        bool onLinux;
        bool onWindows;
    };
    // On Windows a drive letter is enough, even in "a:b" with no separator after it; a colon
    // further on, as in "a/b:c", is not.
    const Case cases[] = {
        {"/x", true, true},   {"\\x", false, true},   {"\\\\server\\share", false, true},
        {"a:b", false, true}, {"C:\\x", false, true}, {"rel", false, false},
        {"", false, false},   {"./a", false, false},  {"a/b:c", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Platform::IsRootedPath(c.path), Expected(c.onLinux, c.onWindows)) << c.path;
    }
}

TEST(Path, FileNameWithoutExtensionTakesTheLastPartUpToItsLastDot) {
    struct Case {
        const char* path;
        std::string onLinux;
        std::string onWindows;
    };
    // A dot that starts the name begins no extension, and a dot in a folder, as in "dir.d/name",
    // is not taken for one.
    const Case cases[] = {
        {"services.exe", "services", "services"},
        {"/usr/lib/systemd/systemd", "systemd", "systemd"},
        {"C:\\Windows\\System32\\services.exe", "C:\\Windows\\System32\\services", "services"},
        {"dir/a.b.c", "a.b", "a.b"},
        {"dir/.hidden", ".hidden", ".hidden"},
        {"dir.d/name", "name", "name"},
        {"dir/", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Platform::FileNameWithoutExtension(c.path), Expected(c.onLinux, c.onWindows))
            << c.path;
    }
}

TEST(Path, SamePathComparesAsThePlatformComparesFileNames) {
    struct Case {
        const char* a;
        const char* b;
        bool onLinux;
        bool onWindows;
    };
    // A separator at the end makes a different path on both platforms.
    const Case cases[] = {
        {"C:\\Windows\\System32", "C:\\Windows\\System32", true, true},
        {"C:\\Windows\\System32", "c:\\windows\\SYSTEM32", false, true},
        {"/tmp/\xC3\x84", "/tmp/\xC3\xA4", false, true},  // Ä and ä
        {"/tmp/a", "/tmp/a/", false, false},
        {"/tmp/a", "/tmp/b", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Platform::SamePath(c.a, c.b), Expected(c.onLinux, c.onWindows))
            << c.a << " ~ " << c.b;
    }
}

TEST(Path, ExecutableDirectoryHoldsTheExecutableAndEndsWithASeparator) {
    std::string directory = Platform::ExecutableDirectory();
    ASSERT_FALSE(directory.empty());
    EXPECT_TRUE(Platform::IsPathSeparator(directory.back())) << directory;
    EXPECT_TRUE(Platform::IsRootedPath(directory)) << directory;
    std::string executable = Platform::ExecutablePath();
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(executable.rfind(directory, 0), 0u) << executable;
    // The search starts just behind the directory, so what remains must be a bare file name.
    EXPECT_EQ(executable.find_first_of(OnWindows ? "\\/" : "/", directory.size()),
              std::string::npos)
        << executable;
    EXPECT_EQ(Platform::FileNameWithoutExtension(executable), Platform::ExecutableName());
}
