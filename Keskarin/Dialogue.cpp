#include "Dialogue.h"

#include <istream>
#include <optional>
#include <ostream>
#include <streambuf>
#include <utility>

#include "platform/SharedFile.h"

namespace Keskarin {

namespace {

constexpr std::string_view LineEnd = "\r\n";

void WriteLine(std::ostream& out, std::string_view text) {
    out << text << LineEnd << std::flush;
}

// Lines ended by CR, LF or CR LF. The LF of a CR LF is dropped when the next line is read rather
// than looked for right after the CR, which on an interactive input would wait for the next line.
class LineReader {
public:
    explicit LineReader(std::istream& in) : buffer_(in.rdbuf()) {}

    // The next line without its end; no value once the input has ended. A last line without a
    // line end still counts.
    std::optional<std::string> ReadLine() {
        using Traits = std::streambuf::traits_type;
        if (buffer_ == nullptr) {
            return std::nullopt;
        }
        std::string line;
        bool any = false;
        for (;;) {
            Traits::int_type c = buffer_->sbumpc();
            if (Traits::eq_int_type(c, Traits::eof())) {
                if (any) {
                    return line;
                }
                return std::nullopt;
            }
            if (dropLineFeed_) {
                dropLineFeed_ = false;
                if (c == '\n') {
                    continue;
                }
            }
            if (c == '\n') {
                return line;
            }
            if (c == '\r') {
                dropLineFeed_ = true;
                return line;
            }
            any = true;
            line.push_back(Traits::to_char_type(c));
        }
    }

private:
    std::streambuf* buffer_;
    bool dropLineFeed_ = false;
};

}  // namespace

bool IsHostLabel(std::string_view line) {
    if (line.empty()) {
        return false;
    }
    for (char c : line) {
        bool letterOrDigit =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!letterOrDigit) {
            return false;
        }
    }
    return true;
}

int RunDialogue(std::istream& in, std::ostream& out, std::ostream& err, KeySource& keys,
                const std::string& hostNamePath, const std::string& zoneDomain) {
    WriteLine(out, PromptText);

    LineReader reader(in);
    std::string label;
    for (;;) {
        std::optional<std::string> line = reader.ReadLine();
        if (!line) {
            err << "Standard input ended before a valid hostname was entered; '" << hostNamePath
                << "' was not changed." << LineEnd << std::flush;
            return 1;
        }
        if (IsHostLabel(*line)) {
            label = std::move(*line);
            break;
        }
        WriteLine(out, InvalidInputText);
    }

    try {
        // The tool runs with administrator rights: only a regular file is written, never what a
        // link points to. A reader that holds the file now (the service at its pass) makes the
        // write fail before anything changes, and a write that fails part-way leaves the old
        // label in place. The label is ASCII only, so these bytes are its UTF-8.
        Platform::SharedFile::ReplaceRegularFile(hostNamePath, label);
    } catch (const Platform::FileError& error) {
        err << "The hostname could not be written to '" << hostNamePath << "': " << error.what()
            << LineEnd << std::flush;
        return 1;
    }

    WriteLine(out, label + "." + zoneDomain + std::string(ConfirmationSuffix));
    WriteLine(out, PressAnyKeyText);
    // Without a console (input from a file or a pipe) no key can come; the label is saved and
    // confirmed by now, so the run ends as after a key.
    keys.ReadKey();
    WriteLine(out, KeyPressedText);
    return 0;
}

}  // namespace Keskarin
