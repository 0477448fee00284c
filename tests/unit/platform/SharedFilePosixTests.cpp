// Linux only: the lock seen from another process, and failures that need the system's help.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "platform/SharedFile.h"
#include "unit/platform/SharedFileFolder.h"

using Platform::FileError;
using Platform::FileErrorKind;
using Platform::SharedFile;
using Platform::WriteMode;

namespace {

// Adds to the shared folder fixture a way to make a file unwritable even for root, and undoes it
// after the test.
class SharedFilePosixTest : public TestSupport::SharedFileFolder {
protected:
    // An immutable file cannot be deleted, so the attribute has to be cleared here, before the
    // destruction of the fixture's members removes the folder.
    void TearDown() override {
        for (const std::string& path : immutable_) {
            SetImmutable(path, false);
        }
    }

    // Sets or clears the immutable attribute (what `chattr +i` does); errno on failure, else 0.
    static int SetImmutable(const std::string& path, bool on) {
        // Read access is enough to change the attributes, and a file that is already immutable
        // could not be opened for writing to clear them.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return errno;
        }
        // The present flags are read first and one bit is changed, so the file's other attributes
        // stay as they were.
        int flags = 0;
        int result = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
        if (result == 0) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            result = ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
        }
        // Taken before close, which may overwrite errno.
        int code = result == 0 ? 0 : errno;
        ::close(fd);
        return code;
    }

    // Files whose attribute was set with success, and which TearDown therefore has to reset.
    std::vector<std::string> immutable_;
};

using TestSupport::ErrorOf;

// A child process that opens the file and holds it open until the object goes away.
class OtherProcessHolding {
public:
    // Two pipes link the processes: over "ready" the child reports one byte, 'k' when its open
    // succeeded and 'e' when it threw, and the end of "release" tells it to finish. The
    // constructor waits for that byte, so on return the file is held or Holding() is false.
    OtherProcessHolding(const std::string& path, bool forWriting) {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        pid_ = ::fork();
        // The child closes its copy of the write end of "release"; while it kept one, its own read
        // there would never see the end of the pipe. It leaves through _exit, so it neither goes
        // on with the parent's tests nor runs the parent's exit handlers.
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            char status = 'e';
            try {
                // Lives until the end of the try block, so the file stays open while the read
                // below waits.
                SharedFile file = forWriting
                                      ? SharedFile::OpenForWriting(path, WriteMode::CreateOrOpen)
                                      : SharedFile::OpenForReading(path);
                status = 'k';
                (void)!::write(ready[1], &status, 1);
                char ignored;
                (void)!::read(release[0], &ignored, 1);  // returns when the parent lets go
            } catch (...) {
                (void)!::write(ready[1], &status, 1);
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        // Kept open for as long as the child is to hold the file.
        release_ = release[1];
        char status = 0;
        // The parent has closed its own write end of "ready", so a child that dies without
        // reporting gives 0 bytes here and not an endless wait.
        holding_ = ::read(ready[0], &status, 1) == 1 && status == 'k';
        ::close(ready[0]);
    }

    // Closing the pipe has to come before the wait, since the child ends only after that. Once
    // waitpid returns the child is gone and its lock with it, so the next open meets a free file.
    ~OtherProcessHolding() {
        ::close(release_);
        // After a failed fork pid_ is -1, which waitpid would take as a request to wait for any
        // child.
        if (pid_ > 0) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    // A copy would close the same descriptor and wait for the same child a second time.
    OtherProcessHolding(const OtherProcessHolding&) = delete;
    OtherProcessHolding& operator=(const OtherProcessHolding&) = delete;

    bool Holding() const { return holding_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool holding_ = false;
};

TEST_F(SharedFilePosixTest, AnotherProcessHoldingTheFileShutsOutWhatWouldConflict) {
    struct Case {
        const char* what;
        bool otherWrites;
        bool weWrite;
        bool weSucceed;
    };
    // Only two readers go together; a writer on either side shuts the other out.
    const Case cases[] = {
        {"other reads, we read", false, false, true},
        {"other reads, we write", false, true, false},
        {"other writes, we read", true, false, false},
        {"other writes, we write", true, true, false},
    };
    std::string path = MakeFile("hostname.txt", "EarlierLabel");
    // Our write is a truncating one, so that a refused open which emptied the file before it had
    // the lock would show in the content check below.
    auto open = [&](bool write) {
        return write ? SharedFile::OpenForWriting(path, WriteMode::CreateOrTruncate)
                     : SharedFile::OpenForReading(path);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            OtherProcessHolding other(path, c.otherWrites);
            ASSERT_TRUE(other.Holding());
            if (c.weSucceed) {
                EXPECT_NO_THROW(open(c.weWrite));
            } else {
                FileError error = ErrorOf([&] { open(c.weWrite); });
                EXPECT_EQ(error.Kind(), FileErrorKind::SharingViolation);
                EXPECT_EQ(error.what(), "The process cannot access the file '" + path +
                                            "' because it is being used by another process.");
            }
        }
        // The refused truncating open emptied nothing; the other's end frees the file.
        EXPECT_EQ(SharedFile::OpenForReading(path).ReadAll(), "EarlierLabel");
        EXPECT_NO_THROW(SharedFile::OpenForWriting(path, WriteMode::CreateOrOpen));
    }
}

TEST_F(SharedFilePosixTest, AFileThatMayNotBeWrittenIsAccessDenied) {
    std::string path = MakeFile("hostname.txt", "EarlierLabel");
    if (::geteuid() != 0) {
        ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    } else {
        // Permission bits do not stop root; the immutable attribute does.
        int code = SetImmutable(path, true);
        if (code != 0) {
            GTEST_SKIP() << "running as root, and the immutable attribute cannot be set on "
                         << folder_ << ": " << std::strerror(code);
        }
        // Noted at once, so that TearDown clears the attribute even when a later check fails.
        immutable_.push_back(path);
    }
    FileError error =
        ErrorOf([&] { SharedFile::OpenForWriting(path, WriteMode::CreateOrTruncate); });
    EXPECT_EQ(error.Kind(), FileErrorKind::AccessDenied);
    EXPECT_EQ(error.what(), "Access to the path '" + path + "' is denied.");
    EXPECT_EQ(SharedFile::OpenForReading(path).ReadAll(), "EarlierLabel");
}

// Only a regular file is written: what else stands at the path is refused before anything is
// written, a link is never followed, and nothing waits for a reader of a FIFO.
TEST_F(SharedFilePosixTest, ReplaceRegularFileWritesNothingThroughALinkOrIntoASpecialFile) {
    // The target and the folder are what the links point to. They are looked at after the loop, to
    // show that nothing went through a link.
    std::string target = MakeFile("target.txt", "untouched");
    std::filesystem::create_directory(folder_ / "folder");
    std::filesystem::create_symlink(target, folder_ / "link");
    std::filesystem::create_symlink(folder_ / "nowhere", folder_ / "dangling");
    std::filesystem::create_directory_symlink(folder_ / "folder", folder_ / "folder-link");
    std::string fifo = (folder_ / "fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0) << std::strerror(errno);
    std::string socketPath = (folder_ / "socket").string();
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    // Binding alone creates the socket file; nobody has to listen or connect.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    const std::pair<std::string, const char*> cases[] = {
        {(folder_ / "link").string(), "a symbolic link"},
        {(folder_ / "dangling").string(), "a symbolic link"},
        {(folder_ / "folder-link").string(), "a symbolic link"},
        {fifo, "a FIFO"},
        {socketPath, "a socket"},
        {"/dev/null", "a device"},
    };
    for (const auto& [path, what] : cases) {
        SCOPED_TRACE(path);
        // Runs on a thread of its own, because opening a FIFO for writing blocks until a reader
        // comes. The capture gives the structured binding a name that the inner lambda can capture
        // as an ordinary variable.
        auto attempt = std::async(std::launch::async, [&path = path] {
            return ErrorOf([&] { SharedFile::ReplaceRegularFile(path, "MyHost"); });
        });
        // A stuck write has to be released and not just reported: get() below would wait for it
        // forever.
        if (attempt.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));  // lets a blocked open go on
            ADD_FAILURE() << "the write waited";
        }
        FileError error = attempt.get();
        EXPECT_EQ(error.Kind(), FileErrorKind::NotARegularFile);
        EXPECT_EQ(error.what(), "The path '" + path + "' is " + what + ", not a regular file.");
        EXPECT_EQ(error.Path(), path);
    }
    ::close(listener);
    EXPECT_EQ(SharedFile::OpenForReading(target).ReadAll(), "untouched");
    // exists() follows links, so this looks for a file created through the dangling one; the next
    // check looks at the link itself.
    EXPECT_FALSE(std::filesystem::exists(folder_ / "nowhere"));
    EXPECT_TRUE(std::filesystem::is_symlink(folder_ / "dangling"));
    EXPECT_TRUE(std::filesystem::is_empty(folder_ / "folder"));
    EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

TEST_F(SharedFilePosixTest, OtherFailuresCarryTheSystemTextAndThePath) {
    const std::string full = "/dev/full";
    struct stat info {};
    // This device accepts an open and fails writes with ENOSPC, which gives a full disk without
    // filling one.
    if (::stat(full.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) {
        GTEST_SKIP() << full << " is not available here";
    }
    // OpenForWriting takes a device, unlike ReplaceRegularFile, which refuses one in the test
    // above.
    auto file = SharedFile::OpenForWriting(full, WriteMode::CreateOrOpen);
    FileError error = ErrorOf([&] { file.WriteAt(0, "label"); });
    EXPECT_EQ(error.Kind(), FileErrorKind::IoError);
    EXPECT_EQ(error.NativeCode(), ENOSPC);
    // With the usual English system text this reads "No space left on device : '/dev/full'".
    EXPECT_EQ(error.what(), std::string(std::strerror(ENOSPC)) + " : '" + full + "'");
}

}  // namespace
