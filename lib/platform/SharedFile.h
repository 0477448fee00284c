#pragma once

// Files opened with share modes: a reader lets others read but not write; a writer lets others
// read but not write (nor, on Windows, rename or delete). A second open that conflicts fails with
// FileErrorKind::SharingViolation instead of waiting.
//
// Windows enforces this through the share flags of CreateFileW. Linux has no share modes, so both
// sides take an open-file-description lock (F_OFD_SETLK) over the whole file: readers a read lock,
// writers a write lock. Those locks bind only processes that take them too (ours, or any program
// using fcntl/lockf record locks); they cannot stop a rename or a delete. They also conflict
// between two opens in one process, as share modes do.
//
// Paths are UTF-8 and used as given; relative paths are relative to the current directory.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace Platform {

enum class FileErrorKind {
    NotFound,
    DirectoryNotFound,
    AccessDenied,
    SharingViolation,
    NotARegularFile,
    IoError
};

// A failed file operation. The message names the path as it was given:
//   NotFound           "Could not find file '<path>'."
//   DirectoryNotFound  "Could not find a part of the path '<path>'."
//   AccessDenied       "Access to the path '<path>' is denied."
//   SharingViolation   "The process cannot access the file '<path>' because it is being used by
//                      another process."
//   NotARegularFile    "The path '<path>' is <what>, not a regular file.", <what> naming what is
//                      there, such as "a symbolic link" or "a directory"
//   IoError            the operating system's text for the error, then " : '<path>'", for example
//                      "No space left on device : '/var/x'".
// NativeCode() is the errno value on Linux and the GetLastError() value on Windows.
class FileError : public std::runtime_error {
public:
    // systemText is used only for IoError, the operating system's description of nativeCode, and
    // for NotARegularFile, what the path names instead.
    FileError(FileErrorKind kind, int nativeCode, std::string path,
              std::string_view systemText = {})
        : std::runtime_error(MessageFor(kind, path, systemText)),
          kind_(kind),
          nativeCode_(nativeCode),
          path_(std::move(path)) {}

    FileErrorKind Kind() const { return kind_; }
    int NativeCode() const { return nativeCode_; }
    const std::string& Path() const { return path_; }

    static std::string MessageFor(FileErrorKind kind, const std::string& path,
                                  std::string_view systemText) {
        switch (kind) {
            case FileErrorKind::NotFound:
                return "Could not find file '" + path + "'.";
            case FileErrorKind::DirectoryNotFound:
                return "Could not find a part of the path '" + path + "'.";
            case FileErrorKind::AccessDenied:
                return "Access to the path '" + path + "' is denied.";
            case FileErrorKind::SharingViolation:
                return "The process cannot access the file '" + path +
                       "' because it is being used by another process.";
            case FileErrorKind::NotARegularFile:
                return "The path '" + path + "' is " + std::string(systemText) +
                       ", not a regular file.";
            case FileErrorKind::IoError:
                break;
        }
        return std::string(systemText) + " : '" + path + "'";
    }

private:
    FileErrorKind kind_;
    int nativeCode_;
    std::string path_;
};

enum class WriteMode {
    CreateOrTruncate,  // created when missing, emptied when it exists (after the lock is held)
    CreateOrOpen,      // created when missing, content kept when it exists
};

// One open file, closed by the destructor (errors there are ignored; call Close() to see them).
// Move-only. Every failure is a FileError; using a closed file is a std::logic_error.
class SharedFile {
public:
    // Read access; others may read meanwhile but not write.
    static SharedFile OpenForReading(const std::string& path);

    // Write access; others may read meanwhile but not write. The folder must exist.
    static SharedFile OpenForWriting(const std::string& path, WriteMode mode);

    // Makes `bytes` the whole content of the regular file at `path`, creating it when missing (the
    // folder must exist), for a program that runs with administrator rights:
    // - only a regular file is written: a symbolic link (never followed, dangling or not; on
    //   Windows any reparse point), a directory, a FIFO, a socket or a device is refused with
    //   NotARegularFile before anything is written, and nothing is opened in a way that waits;
    // - the share rules of OpenForWriting hold while it writes, and a conflicting open (someone
    //   reading at that moment) fails with SharingViolation before anything has changed;
    // - a write that fails part-way (a full disk) puts the earlier content back, or removes the
    //   file that it created, before the failure is thrown, so that the file holds the old
    //   content or the new one (unless putting the old back fails as well).
    static void ReplaceRegularFile(const std::string& path, std::string_view bytes);

    SharedFile(SharedFile&& other) noexcept;
    SharedFile& operator=(SharedFile&& other) noexcept;
    SharedFile(const SharedFile&) = delete;
    SharedFile& operator=(const SharedFile&) = delete;
    ~SharedFile();

    // The whole content as bytes, from the start whatever was read or written before.
    std::string ReadAll();

    // The current length in bytes.
    std::uint64_t Size();

    // Writes all bytes at the offset (a short write is continued, never left half done).
    void WriteAt(std::uint64_t offset, std::string_view bytes);

    // Writes all bytes at the current end of the file.
    void Append(std::string_view bytes) { WriteAt(Size(), bytes); }

    // Closes the file and releases the lock; a failed close is an IoError. Closing a closed file
    // does nothing.
    void Close();

    bool IsOpen() const { return handle_ != InvalidHandle; }
    const std::string& Path() const { return path_; }

private:
    // A file descriptor on Linux, a HANDLE on Windows; both use -1 for "none".
    static constexpr std::intptr_t InvalidHandle = -1;

    SharedFile(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    // Makes `bytes` the whole content, written over the old one before the length is cut, so
    // that putting the old content back needs no more space than it had. When that fails, and
    // `earlier` is given, it is written back the same way before the failure goes on.
    void WriteWholeOrPutBack(std::string_view bytes, const std::string* earlier);
    void SetLength(std::uint64_t size);
    // Makes what was written durable, so that a failure to store it shows here and not later.
    void Flush();
    void RequireOpen() const {
        if (!IsOpen()) {
            throw std::logic_error("The file '" + path_ + "' is closed.");
        }
    }

    std::intptr_t handle_ = InvalidHandle;
    std::string path_;
};

// True only when the path names a regular file; a directory, a missing path or a check that
// fails itself count as no file.
bool IsExistingFile(const std::string& path);

// Creates the directory and any missing parents; an existing directory is fine. Failures are
// FileErrors naming the path as given.
void CreateDirectories(const std::string& path);

}  // namespace Platform
