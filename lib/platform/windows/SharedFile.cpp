/*
 * Reads, writes and replaces files through Windows handles that let others read but not write or
 * delete meanwhile. A SharedFile owns one handle, which moves with the object and is closed once,
 * by Close or the destructor. Reads and writes name their own offset, so they don't depend on a
 * current file position. Windows error codes pass through ThrowFileError, which sorts them into
 * the kinds of FileError. ReplaceRegularFile builds on these methods, while the free functions at
 * the end look at paths without opening a file.
 */
#include "platform/SharedFile.h"

#include <windows.h>

#include <algorithm>

#include "platform/WideText.h"

namespace Platform {

namespace {

HANDLE AsHandle(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

// With ALLOCATE_BUFFER the system allocates the text and expects the address of the pointer, hence
// the cast; LocalFree gives it back. A code without a text yields its number instead.
std::string SystemText(DWORD code) {
    wchar_t* buffer = nullptr;
    DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (length == 0 || buffer == nullptr) {
        return "Unknown error (" + std::to_string(code) + ")";
    }
    std::wstring text(buffer, length);
    LocalFree(buffer);
    // The system's texts end with a line break.
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.pop_back();
    }
    return Windows::ToUtf8(text);
}

// Takes the code as an argument, so callers fetch it before anything else can change it. Only the
// default case adds the system's text, as the other kinds say enough by themselves.
[[noreturn]] void ThrowFileError(DWORD code, const std::string& path) {
    int native = static_cast<int>(code);
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
            throw FileError(FileErrorKind::NotFound, native, path);
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
            throw FileError(FileErrorKind::DirectoryNotFound, native, path);
        case ERROR_ACCESS_DENIED:
        case ERROR_NETWORK_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
            throw FileError(FileErrorKind::AccessDenied, native, path);
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            throw FileError(FileErrorKind::SharingViolation, native, path);
        default:
            throw FileError(FileErrorKind::IoError, native, path, SystemText(code));
    }
}

// FILE_SHARE_READ also works against this call: it fails with a sharing violation if someone
// already holds the file open for writing.
std::intptr_t Open(const std::string& path, DWORD access, DWORD disposition) {
    std::wstring widePath = Windows::ToWide(path);
    HANDLE handle = CreateFileW(widePath.c_str(), access, FILE_SHARE_READ, nullptr, disposition,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        ThrowFileError(GetLastError(), path);
    }
    return reinterpret_cast<std::intptr_t>(handle);
}

// What the attributes say is there when it is no regular file; nullptr for a regular file.
const char* NotRegular(DWORD attributes) {
    // Tested first because a link to a directory carries the directory flag as well.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return "a symbolic link or another reparse point";
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return "a directory";
    }
    if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
        return "a device";
    }
    return nullptr;
}

// The native code is 0, since no system call failed.
[[noreturn]] void ThrowNotRegular(const char* what, const std::string& path) {
    throw FileError(FileErrorKind::NotARegularFile, 0, path, what);
}

bool IsDirectory(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsSeparator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

// Length of the part of the path that is never created: "C:\", "\\server\share\", "\".
std::size_t RootLength(const std::wstring& path) {
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        // \\server\share\ (or \\?\ and \\.\ prefixes followed by more)
        std::size_t count = 0;
        // In "\\srv\share\x" the separators at 5 and 11 are counted, so the root is 12 characters
        // long. With fewer than two, the whole path is root.
        for (std::size_t i = 2; i < path.size(); ++i) {
            if (IsSeparator(path[i]) && ++count == 2) {
                return i + 1;
            }
        }
        return path.size();
    }
    if (path.size() >= 2 && path[1] == L':') {
        // "C:\a" gives 3 and the drive-relative "C:a" gives 2.
        return path.size() >= 3 && IsSeparator(path[2]) ? 3 : 2;
    }
    return !path.empty() && IsSeparator(path[0]) ? 1 : 0;
}

}  // namespace

SharedFile SharedFile::OpenForReading(const std::string& path) {
    return SharedFile(Open(path, GENERIC_READ, OPEN_EXISTING), path);
}

SharedFile SharedFile::OpenForWriting(const std::string& path, WriteMode mode) {
    // OPEN_ALWAYS keeps the contents of an existing file, while CREATE_ALWAYS empties it; both
    // create a missing one.
    DWORD disposition = mode == WriteMode::CreateOrTruncate ? CREATE_ALWAYS : OPEN_ALWAYS;
    return SharedFile(Open(path, GENERIC_WRITE, disposition), path);
}

// Overwrites the file in place rather than swapping in a new one. On failure, a file created here
// is deleted again, and one that existed is left to WriteWholeOrPutBack, which gets its earlier
// contents.
void SharedFile::ReplaceRegularFile(const std::string& path, std::string_view bytes) {
    // What is there decides before anything is opened; FILE_FLAG_OPEN_REPARSE_POINT then opens a
    // link put there meanwhile as itself, never its target, and the handle shows what was opened.
    std::wstring widePath = Windows::ToWide(path);
    DWORD attributes = GetFileAttributesW(widePath.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (const char* what = NotRegular(attributes)) {
            ThrowNotRegular(what, path);
        }
    }
    constexpr DWORD access = GENERIC_READ | GENERIC_WRITE;
    constexpr DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
    bool created = true;
    // CREATE_NEW comes first because its outcome tells whether the file is ours to delete on
    // failure; opening and creating in one step would hide that.
    HANDLE handle =
        CreateFileW(widePath.c_str(), access, FILE_SHARE_READ, nullptr, CREATE_NEW, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
        created = false;
        handle = CreateFileW(widePath.c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                             flags, nullptr);
    }
    if (handle == INVALID_HANDLE_VALUE) {
        ThrowFileError(GetLastError(), path);
    }
    // From here the object owns the handle, so it is closed whichever way the function is left.
    SharedFile file(reinterpret_cast<std::intptr_t>(handle), path);
    // The handle must be closed before the file that it created can go.
    auto removeCreated = [&] {
        if (created) {
            // A failing Close must neither keep the file from being deleted nor replace the error
            // that is on its way out.
            try {
                file.Close();
            } catch (...) {
            }
            DeleteFileW(widePath.c_str());
        }
    };
    try {
        // Asks the handle, not the path, because the path may have come to name something else
        // since the first look.
        BY_HANDLE_FILE_INFORMATION information{};
        if (!GetFileInformationByHandle(handle, &information)) {
            ThrowFileError(GetLastError(), path);
        }
        if (const char* what = NotRegular(information.dwFileAttributes)) {
            ThrowNotRegular(what, path);
        }
        if (GetFileType(handle) != FILE_TYPE_DISK) {
            ThrowNotRegular("a device", path);
        }
        // The earlier contents are held in memory as a whole, and read before the first byte is
        // written. A new file has none, so null is passed below.
        std::string earlier = created ? std::string() : file.ReadAll();
        file.WriteWholeOrPutBack(bytes, created ? nullptr : &earlier);
    } catch (...) {
        removeCreated();
        throw;
    }
    // Closed explicitly so that an error is thrown; the destructor would drop it.
    file.Close();
}

SharedFile::SharedFile(SharedFile&& other) noexcept
    : handle_(std::exchange(other.handle_, InvalidHandle)), path_(std::move(other.path_)) {}

// Closes the file held so far, ignoring errors because the operator is noexcept. Without the check
// for self-assignment, it would close the very handle it is meant to keep.
SharedFile& SharedFile::operator=(SharedFile&& other) noexcept {
    if (this != &other) {
        if (IsOpen()) {
            CloseHandle(AsHandle(handle_));
        }
        handle_ = std::exchange(other.handle_, InvalidHandle);
        path_ = std::move(other.path_);
    }
    return *this;
}

SharedFile::~SharedFile() {
    if (IsOpen()) {
        CloseHandle(AsHandle(handle_));
    }
}

// Reads from offset 0 to the end in pieces of up to 64 KiB, whatever was read or written before.
// An empty file gives an empty string.
std::string SharedFile::ReadAll() {
    RequireOpen();
    std::string content;
    char buffer[64 * 1024];
    std::uint64_t offset = 0;
    for (;;) {
        // A positioned read on a synchronous handle: independent of earlier reads or writes.
        OVERLAPPED position{};
        // The 64-bit offset is split into two halves: 5 GiB becomes OffsetHigh 1 and Offset
        // 0x40000000.
        position.Offset = static_cast<DWORD>(offset);
        position.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD count = 0;
        if (!ReadFile(AsHandle(handle_), buffer, sizeof buffer, &count, &position)) {
            DWORD code = GetLastError();
            // A positioned read that starts at the end of the file fails with this code, so it is
            // the normal way out of the loop.
            if (code == ERROR_HANDLE_EOF) {
                return content;
            }
            ThrowFileError(code, path_);
        }
        if (count == 0) {
            return content;
        }
        content.append(buffer, count);
        offset += count;
    }
}

std::uint64_t SharedFile::Size() {
    RequireOpen();
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(AsHandle(handle_), &size)) {
        ThrowFileError(GetLastError(), path_);
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

// Loops until all bytes are written, moving on by the count that WriteFile reports. Empty input
// writes nothing, but still needs an open file.
void SharedFile::WriteAt(std::uint64_t offset, std::string_view bytes) {
    RequireOpen();
    while (!bytes.empty()) {
        OVERLAPPED position{};
        position.Offset = static_cast<DWORD>(offset);
        position.OffsetHigh = static_cast<DWORD>(offset >> 32);
        // WriteFile takes a 32-bit count, so larger input goes out in pieces of at most 1 GiB: 2.5
        // GiB takes pieces of 1, 1 and 0.5.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        DWORD count = 0;
        if (!WriteFile(AsHandle(handle_), bytes.data(), chunk, &count, &position)) {
            ThrowFileError(GetLastError(), path_);
        }
        bytes.remove_prefix(count);
        offset += count;
    }
}

// Cuts or extends the file through its handle, without moving a file pointer first.
void SharedFile::SetLength(std::uint64_t size) {
    RequireOpen();
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFileInformationByHandle(AsHandle(handle_), FileEndOfFileInfo, &end, sizeof end)) {
        ThrowFileError(GetLastError(), path_);
    }
}

// Returns only once Windows has written its buffered data for this file to the device.
void SharedFile::Flush() {
    RequireOpen();
    if (!FlushFileBuffers(AsHandle(handle_))) {
        ThrowFileError(GetLastError(), path_);
    }
}

// May be called again without effect. The handle is given up before CloseHandle runs, so even
// after a failure the destructor does not close it a second time.
void SharedFile::Close() {
    if (!IsOpen()) {
        return;
    }
    HANDLE handle = AsHandle(std::exchange(handle_, InvalidHandle));
    if (!CloseHandle(handle)) {
        ThrowFileError(GetLastError(), path_);
    }
}

// False also when the attributes cannot be read. A link to a file counts as a file here, unlike in
// NotRegular.
bool IsExistingFile(const std::string& path) {
    DWORD attributes = GetFileAttributesW(Windows::ToWide(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

// Creates the missing directories from the root downwards: for "C:\a\b" the root length is 3, and
// the prefixes tried are "C:\a" and "C:\a\b". If a later one fails, those already made stay.
void CreateDirectories(const std::string& path) {
    std::wstring widePath = Windows::ToWide(path);
    if (widePath.empty()) {
        throw FileError(FileErrorKind::DirectoryNotFound, ERROR_PATH_NOT_FOUND, path);
    }
    std::size_t position = RootLength(widePath);
    while (position < widePath.size()) {
        auto separator = std::find_if(widePath.begin() + static_cast<std::ptrdiff_t>(position),
                                      widePath.end(), IsSeparator);
        std::size_t end = static_cast<std::size_t>(separator - widePath.begin());
        std::wstring prefix = widePath.substr(0, end);
        position = end + 1;
        // Doubled separators give an empty part, which is skipped; testing end for 0 first keeps
        // end - 1 within the string.
        if (end == 0 || IsSeparator(widePath[end - 1]) || IsDirectory(prefix)) {
            continue;
        }
        if (!CreateDirectoryW(prefix.c_str(), nullptr)) {
            DWORD code = GetLastError();
            // Made meanwhile by someone else: fine. A file in the way: report it.
            if (!(code == ERROR_ALREADY_EXISTS && IsDirectory(prefix))) {
                ThrowFileError(code, path);
            }
        }
    }
}

}  // namespace Platform
