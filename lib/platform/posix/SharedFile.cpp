#include "platform/SharedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Platform {

namespace {

std::string ParentOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

bool IsDirectory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

[[noreturn]] void ThrowFileError(int code, const std::string& path) {
    switch (code) {
        case ENOENT:
            // Tell a missing file from a missing folder, as the two messages differ.
            if (IsDirectory(ParentOf(path))) {
                throw FileError(FileErrorKind::NotFound, code, path);
            }
            throw FileError(FileErrorKind::DirectoryNotFound, code, path);
        case ENOTDIR:
            throw FileError(FileErrorKind::DirectoryNotFound, code, path);
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS:
            throw FileError(FileErrorKind::AccessDenied, code, path);
        default:
            throw FileError(FileErrorKind::IoError, code, path, std::strerror(code));
    }
}

int OpenRetrying(const std::string& path, int flags, mode_t mode) {
    for (;;) {
        int fd = ::open(path.c_str(), flags, mode);
        if (fd >= 0 || errno != EINTR) {
            return fd;
        }
    }
}

// Takes the whole-file lock that stands in for a share mode; closes the descriptor on failure.
void LockOrClose(int fd, short type, const std::string& path) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;  // to the end of the file, however long it grows
    int result;
    do {
        result = ::fcntl(fd, F_OFD_SETLK, &lock);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        return;
    }
    int code = errno;
    ::close(fd);
    if (code == EAGAIN || code == EACCES) {
        throw FileError(FileErrorKind::SharingViolation, code, path);
    }
    ThrowFileError(code, path);
}

void CloseAndThrow(int fd, int code, const std::string& path) {
    ::close(fd);
    ThrowFileError(code, path);
}

// What a path names when it is no regular file; nullptr for a regular file.
const char* NotRegular(mode_t mode) {
    if (S_ISREG(mode)) {
        return nullptr;
    }
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "a device";
}

[[noreturn]] void ThrowNotRegular(const char* what, const std::string& path) {
    throw FileError(FileErrorKind::NotARegularFile, 0, path, what);
}

}  // namespace

SharedFile SharedFile::OpenForReading(const std::string& path) {
    int fd = OpenRetrying(path, O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        ThrowFileError(errno, path);
    }
    // Linux opens a directory for reading without complaint; it is no file to read.
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        CloseAndThrow(fd, errno, path);
    }
    if (S_ISDIR(info.st_mode)) {
        CloseAndThrow(fd, EISDIR, path);
    }
    LockOrClose(fd, F_RDLCK, path);
    return SharedFile(fd, path);
}

SharedFile SharedFile::OpenForWriting(const std::string& path, WriteMode mode) {
    // No O_TRUNC: the file may be emptied only once our lock shows that nobody else uses it.
    int fd = OpenRetrying(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        ThrowFileError(errno, path);
    }
    LockOrClose(fd, F_WRLCK, path);
    SharedFile file(fd, path);
    if (mode == WriteMode::CreateOrTruncate) {
        file.SetLength(0);
    }
    return file;
}

void SharedFile::ReplaceRegularFile(const std::string& path, std::string_view bytes) {
    // What is there decides before anything is opened: opening a device may have effects of its
    // own. O_NOFOLLOW and O_NONBLOCK then keep a link or a FIFO put there meanwhile from being
    // followed or from blocking the open, and fstat shows what was opened.
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        if (const char* what = NotRegular(info.st_mode)) {
            ThrowNotRegular(what, path);
        }
    } else if (errno != ENOENT) {
        ThrowFileError(errno, path);
    }
    constexpr int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    bool created = true;
    int fd = OpenRetrying(path, flags | O_CREAT | O_EXCL, 0666);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = OpenRetrying(path, flags, 0);
    }
    if (fd < 0) {
        if (errno == ELOOP) {
            ThrowNotRegular(NotRegular(S_IFLNK), path);
        }
        ThrowFileError(errno, path);
    }
    auto removeCreated = [&] {
        if (created) {
            ::unlink(path.c_str());
        }
    };
    try {
        if (::fstat(fd, &info) != 0) {
            CloseAndThrow(fd, errno, path);
        }
        if (const char* what = NotRegular(info.st_mode)) {
            ::close(fd);
            ThrowNotRegular(what, path);
        }
        LockOrClose(fd, F_WRLCK, path);
    } catch (...) {
        removeCreated();
        throw;
    }
    SharedFile file(fd, path);
    try {
        std::string earlier = created ? std::string() : file.ReadAll();
        file.WriteWholeOrPutBack(bytes, created ? nullptr : &earlier);
    } catch (...) {
        removeCreated();
        throw;
    }
    file.Close();
}

SharedFile::SharedFile(SharedFile&& other) noexcept
    : handle_(std::exchange(other.handle_, InvalidHandle)), path_(std::move(other.path_)) {}

SharedFile& SharedFile::operator=(SharedFile&& other) noexcept {
    if (this != &other) {
        if (IsOpen()) {
            ::close(static_cast<int>(handle_));
        }
        handle_ = std::exchange(other.handle_, InvalidHandle);
        path_ = std::move(other.path_);
    }
    return *this;
}

SharedFile::~SharedFile() {
    if (IsOpen()) {
        ::close(static_cast<int>(handle_));
    }
}

std::string SharedFile::ReadAll() {
    RequireOpen();
    int fd = static_cast<int>(handle_);
    std::string content;
    char buffer[64 * 1024];
    off_t offset = 0;
    for (;;) {
        ssize_t count = ::pread(fd, buffer, sizeof buffer, offset);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            ThrowFileError(errno, path_);
        }
        if (count == 0) {
            return content;
        }
        content.append(buffer, static_cast<std::size_t>(count));
        offset += count;
    }
}

std::uint64_t SharedFile::Size() {
    RequireOpen();
    struct stat info {};
    if (::fstat(static_cast<int>(handle_), &info) != 0) {
        ThrowFileError(errno, path_);
    }
    return static_cast<std::uint64_t>(info.st_size);
}

void SharedFile::WriteAt(std::uint64_t offset, std::string_view bytes) {
    RequireOpen();
    int fd = static_cast<int>(handle_);
    while (!bytes.empty()) {
        ssize_t count = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            ThrowFileError(errno, path_);
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
        offset += static_cast<std::uint64_t>(count);
    }
}

void SharedFile::SetLength(std::uint64_t size) {
    RequireOpen();
    int result;
    do {
        result = ::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        ThrowFileError(errno, path_);
    }
}

void SharedFile::Flush() {
    RequireOpen();
    int result;
    do {
        result = ::fdatasync(static_cast<int>(handle_));
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        ThrowFileError(errno, path_);
    }
}

void SharedFile::Close() {
    if (!IsOpen()) {
        return;
    }
    int fd = static_cast<int>(std::exchange(handle_, InvalidHandle));
    // On Linux the descriptor is released even when close reports EINTR, so it is not retried;
    // EINTR says nothing about the data, while EIO or ENOSPC (network file systems) do.
    if (::close(fd) != 0 && errno != EINTR) {
        ThrowFileError(errno, path_);
    }
}

bool IsExistingFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void CreateDirectories(const std::string& path) {
    if (path.empty()) {
        throw FileError(FileErrorKind::DirectoryNotFound, ENOENT, path);
    }
    // Each prefix that ends before a separator, then the whole path.
    std::size_t position = 0;
    for (;;) {
        std::size_t slash = path.find('/', position);
        std::string prefix = path.substr(0, slash);
        position = slash == std::string::npos ? std::string::npos : slash + 1;
        if (!prefix.empty() && !IsDirectory(prefix)) {
            if (::mkdir(prefix.c_str(), 0777) != 0) {
                int code = errno;
                // Made meanwhile by someone else: fine. A file in the way: report it.
                if (!(code == EEXIST && IsDirectory(prefix))) {
                    ThrowFileError(code, path);
                }
            }
        }
        if (position == std::string::npos || position >= path.size()) {
            return;
        }
    }
}

}  // namespace Platform
