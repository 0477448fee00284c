/*
 * Checks on real files how SharedFile reads, writes, shares and replaces them, which errors it
 * raises, and the helpers that look for a file and create folders. A test usually lays down
 * earlier content with MakeFile, runs the call in question and opens the file afresh through
 * ContentOf to see what is there. An open writer shuts out that fresh open too, so writers have to
 * be closed first, by an inner block or by Close. Expected failures pass through ErrorOf, which
 * turns the thrown FileError into a value whose kind, message and path can be compared.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/Path.h"
#include "platform/SharedFile.h"
#include "unit/platform/SharedFileFolder.h"

using Platform::FileError;
using Platform::FileErrorKind;
using Platform::SharedFile;
using Platform::WriteMode;

namespace {

using SharedFileTest = TestSupport::SharedFileFolder;
using TestSupport::ErrorOf;
using TestSupport::FromUtf8;
using TestSupport::Utf8;

// Builds the complete message, so that the tests also notice a wrong or missing path in it.
std::string SharingViolationText(const std::string& path) {
    return "The process cannot access the file '" + path +
           "' because it is being used by another process.";
}

TEST_F(SharedFileTest, WrittenBytesReadBackUnchanged) {
    std::string path = PathOf("data.bin");
    // The length 8 is given because the text holds a zero byte, at which a plain C string would
    // end after "a". The zero, the line ending and the byte FF, which is never valid in UTF-8,
    // would expose any treatment of the content as text. With 3 MiB of 'z' behind them the file
    // has 3145736 bytes.
    std::string bytes = std::string("a\0b\r\n\xC3\xA9\xFF", 8) + std::string(3 * 1024 * 1024, 'z');
    {
        auto file = SharedFile::OpenForWriting(path, WriteMode::CreateOrTruncate);
        file.WriteAt(0, bytes);
        // The size is asked while the writer is still open, so it has to include what was just
        // written.
        EXPECT_EQ(file.Size(), bytes.size());
        file.Close();
        EXPECT_FALSE(file.IsOpen());
        file.Close();  // a second close does nothing
    }
    auto file = SharedFile::OpenForReading(path);
    EXPECT_EQ(file.Size(), bytes.size());
    EXPECT_EQ(file.ReadAll(), bytes);
    EXPECT_EQ(file.ReadAll(), bytes) << "each read starts at the beginning";
}

TEST_F(SharedFileTest, WriteModesDecideWhatHappensToEarlierContent) {
    std::string path = MakeFile("label.txt", "a much longer earlier label");
    {
        // Opening this way keeps the content, and WriteAt overwrites in place: "NEW" takes the
        // place of "a m", the first three bytes, and the rest stays.
        auto file = SharedFile::OpenForWriting(path, WriteMode::CreateOrOpen);
        file.WriteAt(0, "NEW");
    }
    EXPECT_EQ(ContentOf(path), "NEWuch longer earlier label");
    {
        // Emptied on opening, so nothing of the longer text is left behind the five new bytes.
        auto file = SharedFile::OpenForWriting(path, WriteMode::CreateOrTruncate);
        file.WriteAt(0, "short");
    }
    EXPECT_EQ(ContentOf(path), "short");
    {
        // The content is kept again, but Append writes at the end of the file, and the second call
        // continues after the first.
        auto file = SharedFile::OpenForWriting(path, WriteMode::CreateOrOpen);
        file.Append(" line 1\r\n");
        file.Append("line 2\r\n");
    }
    EXPECT_EQ(ContentOf(path), "short line 1\r\nline 2\r\n");
    std::string created = PathOf("created.txt");
    // Opening alone creates the file, without any write.
    SharedFile::OpenForWriting(created, WriteMode::CreateOrOpen).Close();
    EXPECT_TRUE(Platform::IsExistingFile(created));
    EXPECT_EQ(ContentOf(created), "");
}

// Share modes: readers admit readers only; a writer admits readers only, and no reader admits a
// writer. Two opens in one process conflict just as opens in two processes do.
TEST_F(SharedFileTest, OpensThatWouldWriteBesideAnotherOpenFailWithASharingViolation) {
    enum class Open { Read, Truncate, Keep };
    struct Case {
        const char* what;
        Open first;
        Open second;
        bool secondSucceeds;
    };
    // Only two readers go together. A reader is refused after a writer as well, because it does
    // not accept a writer that is already there.
    const Case cases[] = {
        {"reader then reader", Open::Read, Open::Read, true},
        {"reader then writer", Open::Read, Open::Keep, false},
        {"reader then truncating writer", Open::Read, Open::Truncate, false},
        {"writer then reader", Open::Keep, Open::Read, false},
        {"writer then writer", Open::Keep, Open::Keep, false},
        {"truncating writer then truncating writer", Open::Truncate, Open::Truncate, false},
    };
    std::string path = MakeFile("shared.txt", "content");
    auto open = [&](Open how) {
        switch (how) {
            case Open::Read:
                return SharedFile::OpenForReading(path);
            case Open::Truncate:
                return SharedFile::OpenForWriting(path, WriteMode::CreateOrTruncate);
            case Open::Keep:
                break;
        }
        return SharedFile::OpenForWriting(path, WriteMode::CreateOrOpen);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Needs a name: it has to stay open during the second attempt, whereas the file returned
        // by the calls below is a temporary that closes at the end of its statement.
        SharedFile first = open(c.first);
        if (c.secondSucceeds) {
            EXPECT_NO_THROW(open(c.second));
        } else {
            FileError error = ErrorOf([&] { open(c.second); });
            EXPECT_EQ(error.Kind(), FileErrorKind::SharingViolation);
            EXPECT_EQ(error.what(), SharingViolationText(path));
            EXPECT_EQ(error.Path(), path);
            // The number depends on the system, so it is only required to be there.
            EXPECT_NE(error.NativeCode(), 0);
        }
        // The same open must now succeed, which shows that the first one caused the refusal. It
        // also leaves the file free for the next row.
        first.Close();
        EXPECT_NO_THROW(open(c.second)) << "closing the first open frees the file";
    }
}

// The file may be emptied only once the lock has been granted. The content is read through the
// reader that is already open, so its handle must still work after the refused attempt.
TEST_F(SharedFileTest, ATruncatingOpenRefusedByAReaderLeavesTheContentAlone) {
    std::string path = MakeFile("hostname.txt", "EarlierLabel");
    auto reader = SharedFile::OpenForReading(path);
    FileError error =
        ErrorOf([&] { SharedFile::OpenForWriting(path, WriteMode::CreateOrTruncate); });
    EXPECT_EQ(error.Kind(), FileErrorKind::SharingViolation);
    EXPECT_EQ(reader.ReadAll(), "EarlierLabel");
}

TEST_F(SharedFileTest, TheLockTravelsWithAMoveAndEndsWithTheLastOwner) {
    std::string path = MakeFile("moved.txt", "x");
    // Starts with a file of its own, so that the move assignment below has something to close.
    SharedFile other = SharedFile::OpenForReading(MakeFile("other.txt", "y"));
    {
        auto writer = SharedFile::OpenForWriting(path, WriteMode::CreateOrOpen);
        SharedFile moved = std::move(writer);
        EXPECT_FALSE(writer.IsOpen());  // NOLINT(bugprone-use-after-move): the point of the test
        // A reader is still refused, so the move has carried the lock over and not dropped it.
        EXPECT_EQ(ErrorOf([&] { SharedFile::OpenForReading(path); }).Kind(),
                  FileErrorKind::SharingViolation);
        other = std::move(moved);  // closes other.txt, takes over the writer
        EXPECT_EQ(ErrorOf([&] { SharedFile::OpenForReading(path); }).Kind(),
                  FileErrorKind::SharingViolation);
        // Opening other.txt for writing would be refused if the assignment had left its earlier
        // reader open.
        EXPECT_NO_THROW(SharedFile::OpenForWriting(PathOf("other.txt"), WriteMode::CreateOrOpen));
    }
    // The writer survived the inner block because "other" was declared outside it; this close is
    // what frees moved.txt for the read that follows.
    other.Close();
    EXPECT_EQ(ContentOf(path), "x");
    // Reading a closed file is an error of the caller, so it raises a logic_error and not a
    // FileError.
    EXPECT_THROW(other.ReadAll(), std::logic_error);
}

TEST_F(SharedFileTest, FailedOpensNameTheCauseAndThePath) {
    MakeFile("plain.txt", "x");
    std::filesystem::create_directory(folder_ / "folder");
    struct Case {
        const char* what;
        std::string path;
        bool forWriting;
        FileErrorKind kind;
        std::string message;
    };
    const std::string missing = PathOf("missing.txt");
    const std::string inMissingFolder = Utf8(folder_ / "no-such-folder" / "hostname.txt");
    // Uses plain.txt, a regular file, as if it were a folder.
    const std::string underAFile = Utf8(folder_ / "plain.txt" / "hostname.txt");
    const std::string folder = PathOf("folder");
    // A missing file is tried for reading only, since opening it for writing would create it. A
    // missing folder gives the same error both ways, because an open for writing creates files but
    // no folders.
    const Case cases[] = {
        {"missing file", missing, false, FileErrorKind::NotFound,
         "Could not find file '" + missing + "'."},
        {"missing folder, reading", inMissingFolder, false, FileErrorKind::DirectoryNotFound,
         "Could not find a part of the path '" + inMissingFolder + "'."},
        {"missing folder, writing", inMissingFolder, true, FileErrorKind::DirectoryNotFound,
         "Could not find a part of the path '" + inMissingFolder + "'."},
        {"a file where a folder should be", underAFile, true, FileErrorKind::DirectoryNotFound,
         "Could not find a part of the path '" + underAFile + "'."},
        {"a folder in the file's place, reading", folder, false, FileErrorKind::AccessDenied,
         "Access to the path '" + folder + "' is denied."},
        {"a folder in the file's place, writing", folder, true, FileErrorKind::AccessDenied,
         "Access to the path '" + folder + "' is denied."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FileError error = ErrorOf([&] {
            if (c.forWriting) {
                SharedFile::OpenForWriting(c.path, WriteMode::CreateOrTruncate);
            } else {
                SharedFile::OpenForReading(c.path);
            }
        });
        EXPECT_EQ(error.Kind(), c.kind);
        EXPECT_EQ(error.what(), c.message);
        EXPECT_EQ(error.Path(), c.path);
        EXPECT_NE(error.NativeCode(), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(folder_ / "no-such-folder")) << "no folder is created";
}

TEST_F(SharedFileTest, ReplaceRegularFileMakesTheBytesTheWholeContent) {
    // The pairs go from long to short, where a tail of the old text could remain, from short to
    // long, to nothing at all, and from nothing to 102400 bytes.
    const std::pair<std::string, std::string> cases[] = {
        {"a much longer earlier label", "short"},
        {"old", "a label longer than the one before"},
        {"old", ""},
        {"", std::string(100 * 1024, 'q')},
    };
    for (const auto& [earlier, bytes] : cases) {
        // Cut to 40 characters to keep the large case out of the failure messages.
        SCOPED_TRACE(earlier + " -> " + bytes.substr(0, 40));
        std::string path = MakeFile("hostname.txt", earlier);
        SharedFile::ReplaceRegularFile(path, bytes);
        EXPECT_EQ(ContentOf(path), bytes);
    }
    // Without an earlier file the call creates one.
    std::string created = PathOf("created.txt");
    SharedFile::ReplaceRegularFile(created, "MyHost42");
    EXPECT_EQ(ContentOf(created), "MyHost42");
}

// Replacing counts as writing, so a reader is enough to block it.
TEST_F(SharedFileTest, ReplaceRegularFileLeavesAFileInUseAlone) {
    std::string path = MakeFile("hostname.txt", "EarlierLabel");
    for (bool reading : {true, false}) {
        SCOPED_TRACE(reading ? "held by a reader" : "held by a writer");
        SharedFile other = reading ? SharedFile::OpenForReading(path)
                                   : SharedFile::OpenForWriting(path, WriteMode::CreateOrOpen);
        FileError error = ErrorOf([&] { SharedFile::ReplaceRegularFile(path, "NewLabel"); });
        EXPECT_EQ(error.Kind(), FileErrorKind::SharingViolation);
        EXPECT_EQ(error.what(), SharingViolationText(path));
        // Has to come before the content is read: while the writer is open, ContentOf would be
        // refused as well.
        other.Close();
        EXPECT_EQ(ContentOf(path), "EarlierLabel");
    }
}

TEST_F(SharedFileTest, ReplaceRegularFileRefusesADirectoryAndAMissingFolder) {
    std::filesystem::create_directory(folder_ / "folder");
    std::string folder = PathOf("folder");
    FileError error = ErrorOf([&] { SharedFile::ReplaceRegularFile(folder, "x"); });
    // Differs from OpenForWriting, which reports AccessDenied for a folder: replacing looks at
    // what stands at the path and names it.
    EXPECT_EQ(error.Kind(), FileErrorKind::NotARegularFile);
    EXPECT_EQ(error.what(), "The path '" + folder + "' is a directory, not a regular file.");
    EXPECT_TRUE(std::filesystem::is_empty(folder_ / "folder"));

    // The object at the path is not the problem here but the folder above it, so the kind is the
    // same as for a plain open.
    std::string inMissingFolder = Utf8(folder_ / "no-such-folder" / "hostname.txt");
    error = ErrorOf([&] { SharedFile::ReplaceRegularFile(inMissingFolder, "x"); });
    EXPECT_EQ(error.Kind(), FileErrorKind::DirectoryNotFound);
    EXPECT_FALSE(std::filesystem::exists(folder_ / "no-such-folder"));
}

// Needs a limit on the size of the files that this process writes, of 4096 bytes, which its own
// test entry sets (VT_FILE_SIZE_LIMIT=4096): a write beyond it fails part-way, as on a full disk.
TEST_F(SharedFileTest, AReplacementThatFailsPartWayLeavesTheEarlierContent) {
    const char* limit = std::getenv("VT_FILE_SIZE_LIMIT");
    if (limit == nullptr || std::string(limit) != "4096") {
        GTEST_SKIP() << "runs only under a file size limit of 4096 bytes (VT_FILE_SIZE_LIMIT)";
    }
    // At 6000 bytes the new content passes the limit of 4096, so it cannot be written whole. The
    // earlier contents, of 8 and 4000 bytes, stay below it, so MakeFile can still create them.
    const std::string label(6000, 'b');
    for (const std::string& earlier : {std::string("oldlabel"), std::string(4000, 'o')}) {
        SCOPED_TRACE(earlier.size());
        std::string path = MakeFile("hostname.txt", earlier);
        FileError error = ErrorOf([&] { SharedFile::ReplaceRegularFile(path, label); });
        EXPECT_EQ(error.Kind(), FileErrorKind::IoError) << error.what();
        EXPECT_EQ(error.Path(), path);
        // All earlier bytes must be there, and none of the new ones that were written before the
        // failure.
        EXPECT_EQ(ContentOf(path), earlier);
    }
    // With no earlier content to keep, a failed replacement must not leave a partly written file
    // behind. ErrorOf also checks here that the call did fail.
    std::string missing = PathOf("missing.txt");
    ErrorOf([&] { SharedFile::ReplaceRegularFile(missing, label); });
    EXPECT_FALSE(std::filesystem::exists(FromUtf8(missing)));
}

TEST_F(SharedFileTest, IsExistingFileHoldsForRegularFilesOnly) {
    MakeFile("plain.txt", "");
    std::filesystem::create_directory(folder_ / "folder");
    EXPECT_TRUE(Platform::IsExistingFile(PathOf("plain.txt")));
    EXPECT_FALSE(Platform::IsExistingFile(PathOf("folder")));
    EXPECT_FALSE(Platform::IsExistingFile(PathOf("missing.txt")));
    // A path that leads through a regular file gives false, as does the empty path below, and not
    // an exception.
    EXPECT_FALSE(Platform::IsExistingFile(Utf8(folder_ / "plain.txt" / "x")));
    EXPECT_FALSE(Platform::IsExistingFile(""));
}

TEST_F(SharedFileTest, CreateDirectoriesMakesTheParentsTooAndAcceptsWhatExists) {
    // None of the three folders exists yet, so a single call has to create a, then b in it, then
    // c.
    std::string nested = Platform::JoinPath(Platform::JoinPath(PathOf("a"), "b"), "c");
    Platform::CreateDirectories(nested);
    EXPECT_TRUE(std::filesystem::is_directory(FromUtf8(nested)));
    EXPECT_NO_THROW(Platform::CreateDirectories(nested));
    // Joining an empty name adds a separator at the end, which must not make the existing folder
    // an error.
    EXPECT_NO_THROW(Platform::CreateDirectories(Platform::JoinPath(nested, "")));

    // A regular file stands where the parent folder would have to be. The error names the whole
    // path asked for, not the part that is in the way, and the file stays.
    std::string blocked = Platform::JoinPath(MakeFile("plain.txt", "x"), "sub");
    FileError error = ErrorOf([&] { Platform::CreateDirectories(blocked); });
    EXPECT_EQ(error.Path(), blocked);
    EXPECT_TRUE(Platform::IsExistingFile(PathOf("plain.txt")));
}

}  // namespace
