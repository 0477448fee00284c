/*
 * These tests run the hostname dialogue against scripted input, a fake key source and a file in a
 * temporary folder, then compare the output, the error text, the exit code and the file content
 * exactly. RunWith wires the fakes together and returns a Transcript. The input and key fakes both
 * look at VisibleOutput at the moment the dialogue asks them for something, so a prompt that was
 * written but not flushed in time shows up as a failure.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "Dialogue.h"
#include "KeySource.h"
#include "platform/SharedFile.h"
#include "support/TempDir.h"

using namespace std::string_literals;
using TestSupport::Utf8;

namespace {

const std::string Zone = "dyn.example.net";
// The dialogue's own texts end in CR LF whatever line end the input uses.
const std::string Prompt = "Enter the hostname (Letters and Numbers only):\r\n";
const std::string Refusal = "Invalid input. Please use only letters and numbers.\r\n";
const std::string PressAnyKey = "Press any key to continue...\r\n";
const std::string KeyPressed = "Key pressed. Program will now exit.\r\n";

std::string Confirmation(const std::string& label) {
    return label + "." + Zone + " is your Hostname/Dynamic DNS Record\r\n";
}

// Output that a reader would see: what has been flushed, not what sits in the buffer.
class VisibleOutput : public std::stringbuf {
public:
    // Empty until the first flush, then everything written up to the latest one.
    const std::string& Visible() const { return visible_; }

protected:
    // Flushing the ostream ends up here. str() copies the buffer without emptying it, so each
    // snapshot holds the whole output so far, not just the newest part.
    int sync() override {
        visible_ = str();
        return 0;
    }

private:
    std::string visible_;
};

// Input handed out one chunk at a time, noting what the output showed whenever the dialogue had
// to wait for more.
class ScriptedInput : public std::streambuf {
public:
    // Keeps only a reference to the output, which must outlive this buffer.
    ScriptedInput(std::vector<std::string> chunks, const VisibleOutput& output)
        : chunks_(std::move(chunks)), output_(output) {}

    const std::vector<std::string>& ShownBeforeEachWait() const { return shown_; }

protected:
    // The stream calls this only when the current chunk is used up, so one call stands for one
    // wait. The snapshot is taken before looking for a chunk, so a wait that meets the end of
    // input is noted too.
    int_type underflow() override {
        shown_.push_back(output_.Visible());
        // An empty chunk has no first character to return, so it is skipped. Input given as ""
        // thus reaches the end at once.
        while (next_ < chunks_.size() && chunks_[next_].empty()) {
            ++next_;
        }
        if (next_ == chunks_.size()) {
            return traits_type::eof();
        }
        std::string& chunk = chunks_[next_++];
        // The stream reads straight out of the stored string, so chunks_ must not change once
        // reading has begun.
        setg(chunk.data(), chunk.data(), chunk.data() + chunk.size());
        // The conversion goes through unsigned char, so a byte such as 0xFF is not mistaken for
        // the end of input.
        return traits_type::to_int_type(chunk[0]);
    }

private:
    std::vector<std::string> chunks_;
    std::size_t next_ = 0;
    const VisibleOutput& output_;
    std::vector<std::string> shown_;
};

// A key press (or none) that is echoed into the dialogue's output like the console's would be.
class FakeKeys final : public Keskarin::KeySource {
public:
    FakeKeys(std::optional<std::string> key, const VisibleOutput& output, std::ostream& echo)
        : key_(std::move(key)), output_(output), echo_(echo) {}

    std::optional<std::string> ReadKey() override {
        // Noted before the echo, so the snapshot holds just what the user could see when asked for
        // a key.
        shownBeforeKey_.push_back(output_.Visible());
        if (key_) {
            // The echo goes through the dialogue's own output stream, so the key appears in the
            // transcript between the request for it and the closing line.
            echo_ << *key_ << std::flush;
        }
        return key_;
    }

    const std::vector<std::string>& ShownBeforeKey() const { return shownBeforeKey_; }

private:
    std::optional<std::string> key_;
    const VisibleOutput& output_;
    std::ostream& echo_;
    std::vector<std::string> shownBeforeKey_;
};

struct Transcript {
    // The tests expect 0 or 1, so -1 can't pass for a result.
    int exitCode = -1;
    std::string output;
    std::string errors;
    std::vector<std::string> shownBeforeEachRead;
    std::vector<std::string> shownBeforeKey;
};

class DialogueTest : public testing::Test {
protected:
    // Runs the dialogue on the input, given as the chunks in which it arrives.
    Transcript RunWith(std::vector<std::string> input, std::optional<std::string> key = "x",
                       const std::string& path = {}) {
        // Declared first because the input and key fakes refer to it; locals are destroyed in
        // reverse order, so it also goes last.
        VisibleOutput outputBuffer;
        std::ostream output(&outputBuffer);
        ScriptedInput inputBuffer(std::move(input), outputBuffer);
        std::istream in(&inputBuffer);
        std::ostringstream errors;
        FakeKeys keys(std::move(key), outputBuffer, output);
        Transcript run;
        // An empty path stands for the fixture's hostname.txt.
        run.exitCode =
            Keskarin::RunDialogue(in, output, errors, keys, path.empty() ? path_ : path, Zone);
        // Takes all that was written, flushed or not. Whether it was flushed in time is seen only
        // in the two lists of snapshots below.
        run.output = outputBuffer.str();
        run.errors = errors.str();
        run.shownBeforeEachRead = inputBuffer.ShownBeforeEachWait();
        run.shownBeforeKey = keys.ShownBeforeKey();
        return run;
    }

    // The whole text arrives as one chunk, so several lines in it cause a single wait. Tests that
    // look at waits or split line ends pass a vector instead.
    Transcript RunWith(const std::string& input, std::optional<std::string> key = "x") {
        return RunWith(std::vector<std::string>{input}, std::move(key));
    }

    std::string FileContent() const { return dir_.Read("hostname.txt"); }
    bool FileExists() const { return dir_.Exists("hostname.txt"); }
    void WriteFile(const std::string& content) const { dir_.Write("hostname.txt", content); }

    // Members are initialised in the order of declaration, so the folder must stay ahead of the
    // two paths derived from it.
    TestSupport::TempDir dir_;
    const std::filesystem::path folder_ = dir_.Path();
    const std::string path_ = Utf8(folder_ / "hostname.txt");
};

TEST_F(DialogueTest, AWholeRunWritesExactlyTheseBytes) {
    Transcript run = RunWith("MyHost42\r\n");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, Prompt + Confirmation("MyHost42") + PressAnyKey + "x" + KeyPressed);
    EXPECT_EQ(run.errors, "");
    // The file holds the bare label: no line end and no zone.
    EXPECT_EQ(FileContent(), "MyHost42");
}

TEST_F(DialogueTest, LinesThatAreNotLettersAndDigitsOnlyAreRefusedAndChangeNothing) {
    // An array of std::string, not of char pointers: with the s suffix the NUL stays inside the
    // string, whereas a pointer would end at "Ho", which is a valid label. Blanks around a label
    // are refused, not trimmed.
    const std::string cases[] = {
        "",
        " ",
        "   ",
        "\t",
        " MyHost",
        "My Host",
        "MyHost ",
        "My\tHost",
        "My-Host",
        "My_Host",
        "My.Host",
        "MyHost.",
        "Caf\xC3\xA9",       // accented Latin letter
        "\xD0\x94om",        // Cyrillic letter
        "Host\xEF\xBC\x91",  // full-width digit one
        "\xEF\xBB\xBFHost",  // byte-order mark in front
        "Ho\0st"s,           // NUL inside
        "Host\x0B",          // vertical tab
        "\xC2\xA0Host",      // no-break space
    };
    for (const std::string& line : cases) {
        SCOPED_TRACE(testing::PrintToString(line));
        // Needed in each round, since the second run of the previous one left "Good1" in the file.
        WriteFile("Earlier");
        // The input ends right after the refused line, which is why the exit code is 1.
        Transcript refused = RunWith(line + "\n");
        EXPECT_EQ(refused.output, Prompt + Refusal) << "the refusal is the only reaction";
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_EQ(FileContent(), "Earlier");

        // The same line followed by a good one shows that a refusal leaves nothing behind that
        // spoils the next line.
        Transcript recovered = RunWith(line + "\nGood1\n");
        EXPECT_EQ(recovered.exitCode, 0);
        EXPECT_EQ(recovered.output,
                  Prompt + Refusal + Confirmation("Good1") + PressAnyKey + "x" + KeyPressed);
        EXPECT_EQ(FileContent(), "Good1");
    }
}

TEST_F(DialogueTest, LettersAndDigitsOfAnyCaseAndLengthAreWrittenAsTyped) {
    // The last label has 300 + 300 + 1 = 601 characters: the dialogue sets no length limit that
    // this would hit.
    const std::string cases[] = {
        "MyHost42",
        "0123456789",
        "a",
        "Z",
        "7",
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz",
        std::string(300, 'q') + std::string(300, 'Q') + "0",
    };
    for (const std::string& label : cases) {
        SCOPED_TRACE(label);
        Transcript run = RunWith(label + "\n");
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.output, Prompt + Confirmation(label) + PressAnyKey + "x" + KeyPressed);
        EXPECT_EQ(FileContent(), label);
    }
}

TEST_F(DialogueTest, EachRefusalAsksAgainWithoutRepeatingThePrompt) {
    // One line per chunk makes the dialogue wait once for each line, so every refusal can be
    // checked for having been flushed.
    Transcript run = RunWith(std::vector<std::string>{"my host\n", "my-host\n", "\n", "MyHost\n"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, Prompt + Refusal + Refusal + Refusal + Confirmation("MyHost") +
                              PressAnyKey + "x" + KeyPressed);
    // Each text was visible before the dialogue waited for the next line, and the key.
    const std::vector<std::string> shown = {Prompt, Prompt + Refusal, Prompt + Refusal + Refusal,
                                            Prompt + Refusal + Refusal + Refusal};
    // Four entries for four lines: a further read after the accepted line would add a fifth and
    // fail here.
    EXPECT_EQ(run.shownBeforeEachRead, shown);
    ASSERT_EQ(run.shownBeforeKey.size(), 1u);
    EXPECT_EQ(run.shownBeforeKey[0],
              Prompt + Refusal + Refusal + Refusal + Confirmation("MyHost") + PressAnyKey);
}

TEST_F(DialogueTest, CrLfCrAndLfEachEndALine) {
    struct Case {
        const char* what;
        std::vector<std::string> input;
        int refusals;
    };
    // An empty line is refused like any other, so the number of refusals reveals how many line
    // ends were seen. In "a b", LF, CR, "Good" the LF ends the first line and the CR an empty
    // second one, which makes 2. When CR and LF arrive in separate reads, the LF must still be
    // taken as part of the same line end.
    const Case cases[] = {
        {"LF", {"Good\n"}, 0},
        {"CR LF", {"Good\r\n"}, 0},
        {"CR alone", {"Good\r"}, 0},
        {"no line end before the input ends", {"Good"}, 0},
        {"CR alone between lines", {"a b\rGood\r"}, 1},
        {"CR LF between lines is one line end", {"a b\r\nGood\r\n"}, 1},
        {"CR LF split across two reads", {"a b\r", "\nGood\n"}, 1},
        {"LF CR is two line ends", {"a b\n\rGood\n"}, 2},
        {"CR CR LF is two line ends", {"a b\r\r\nGood\n"}, 2},
        {"LF LF is two line ends", {"a b\n\nGood\n"}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Transcript run = RunWith(c.input);
        std::string refusals;
        for (int i = 0; i < c.refusals; ++i) {
            refusals += Refusal;
        }
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.output,
                  Prompt + refusals + Confirmation("Good") + PressAnyKey + "x" + KeyPressed);
        EXPECT_EQ(FileContent(), "Good");
    }
}

TEST_F(DialogueTest, ALongerEarlierLabelLeavesNoRemnant) {
    // The literal is split because a hex escape takes in all hex digits that follow, and the "A"
    // of the label would be one. The old content is 3 + 23 + 2 = 28 bytes, so writing the 5 bytes
    // of "Short" without cutting the file would leave 23 behind.
    WriteFile(
        "\xEF\xBB\xBF"
        "AMuchLongerEarlierLabel\r\n");
    Transcript run = RunWith("Short\n");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(FileContent(), "Short");
}

TEST_F(DialogueTest, WhenInputEndsBeforeAValidLineTheFileIsUntouchedAndTheExitCodeIsOne) {
    struct Case {
        const char* what;
        std::string input;
        int refusals;
    };
    // "c-d" has no line end but is still judged as a line when the input ends, hence two refusals
    // in the last case.
    const Case cases[] = {
        {"no input at all", "", 0},
        {"one refused line", "a b\n", 1},
        {"refused lines, the last without line end", "a b\r\nc-d", 2},
    };
    for (bool fileExisted : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            std::error_code ignored;
            // Starts each round without the file, so that one created by mistake is noticed below.
            // The error_code overload doesn't throw when the removal fails.
            std::filesystem::remove(folder_ / "hostname.txt", ignored);
            if (fileExisted) {
                WriteFile("Earlier");
            }
            Transcript run = RunWith(c.input);
            std::string refusals;
            for (int i = 0; i < c.refusals; ++i) {
                refusals += Refusal;
            }
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(run.output, Prompt + refusals);
            EXPECT_EQ(run.errors, "Standard input ended before a valid hostname was entered; '" +
                                      path_ + "' was not changed.\r\n");
            EXPECT_TRUE(run.shownBeforeKey.empty());
            // A missing file must not be created, not even empty, and an existing one must stay.
            EXPECT_EQ(FileExists(), fileExisted);
            if (fileExisted) {
                EXPECT_EQ(FileContent(), "Earlier");
            }
        }
    }
}

TEST_F(DialogueTest, AFailedWriteIsReportedWithThePathAndItsCauseAndNothingIsConfirmed) {
    // The parent folder is left out on purpose; only the second case gets its folder created.
    std::string inMissingFolder = Utf8(folder_ / "Orrelane" / "hostname.txt");
    std::string folderInPlace = Utf8(folder_ / "folder");
    std::filesystem::create_directory(folder_ / "folder");
    struct Case {
        const char* what;
        std::string path;
        std::string cause;
    };
    const Case cases[] = {
        {"missing folder", inMissingFolder,
         "Could not find a part of the path '" + inMissingFolder + "'."},
        {"a folder in the file's place", folderInPlace,
         "The path '" + folderInPlace + "' is a directory, not a regular file."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The third argument selects the overload that takes chunks, as the other has no path.
        Transcript run = RunWith({"MyHost\n"}, "x", c.path);
        EXPECT_EQ(run.exitCode, 1);
        // Only the prompt: the label was valid, so there is no refusal, and the confirmation must
        // wait until the write has succeeded.
        EXPECT_EQ(run.output, Prompt);
        EXPECT_EQ(run.errors,
                  "The hostname could not be written to '" + c.path + "': " + c.cause + "\r\n");
        EXPECT_TRUE(run.shownBeforeKey.empty());
    }
    EXPECT_FALSE(std::filesystem::exists(folder_ / "Orrelane")) << "the folder is not created";
}

TEST_F(DialogueTest, AFileHeldByAnotherWriterOrReaderIsNotWritten) {
    for (bool otherWrites : {true, false}) {
        SCOPED_TRACE(otherWrites ? "held for writing" : "held for reading");
        WriteFile("Earlier");
        {
            // Holds the file through the whole run. A reader keeps the dialogue out just as a
            // writer does. The handle closes at the end of this block, before the content is read
            // back.
            auto other = otherWrites ? Platform::SharedFile::OpenForWriting(
                                           path_, Platform::WriteMode::CreateOrOpen)
                                     : Platform::SharedFile::OpenForReading(path_);
            Transcript run = RunWith("MyHost\n");
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(run.output, Prompt);
            EXPECT_EQ(run.errors, "The hostname could not be written to '" + path_ +
                                      "': The process cannot access the file '" + path_ +
                                      "' because it is being used by another process.\r\n");
            EXPECT_TRUE(run.shownBeforeKey.empty());
        }
        EXPECT_EQ(FileContent(), "Earlier");
    }
}

TEST_F(DialogueTest, WithoutAKeyToReadTheRunEndsAsAfterAKey) {
    // Without a key the fake echoes nothing, so "x" is missing from the output, but the closing
    // line and exit code 0 stay the same.
    Transcript run = RunWith("MyHost\n", std::nullopt);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, Prompt + Confirmation("MyHost") + PressAnyKey + KeyPressed);
    EXPECT_EQ(FileContent(), "MyHost");
}

}  // namespace
