#include "settings/JsonFileSource.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace Settings {

namespace {

// Flattens the parser's events as they come, with no document tree and no recursion: the path of
// the value at hand is one string, extended at a key or an array element and cut back to the
// enclosing container's length at the next, so memory grows with the file and not with its
// depth. Nested objects become sections ("a": {"b": 1} gives "a:b"), array elements take their
// indices, numbers and booleans are written as JSON writes them, null is empty; a key given
// again replaces what it held. Empty containers set nothing.
class FlatteningHandler {
public:
    using Json = nlohmann::json;

    explicit FlatteningHandler(KeyValues& out) : out_(out) {}

    const std::string& Reason() const { return reason_; }

    bool null() { return Value(std::string()); }
    bool boolean(bool value) { return Value(value ? "true" : "false"); }
    bool number_integer(Json::number_integer_t value) { return Value(std::to_string(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return Value(std::to_string(value)); }
    bool number_float(Json::number_float_t value, const std::string&) {
        return Value(Json(value).dump());
    }
    bool string(std::string& value) { return Value(std::move(value)); }
    bool binary(Json::binary_t&) { return Fail("a settings file holds no binary values"); }

    bool start_object(std::size_t) { return Open(false); }
    bool key(std::string& name) {
        path_.resize(frames_.back().pathLength);
        if (!path_.empty()) {
            path_ += ':';
        }
        path_ += name;
        ForgetEarlierValue();
        return true;
    }
    bool end_object() { return Close(); }
    bool start_array(std::size_t) { return Open(true); }
    bool end_array() { return Close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        return Fail(error.what());
    }

private:
    struct Frame {
        std::size_t pathLength;  // of the container's own path
        bool array;
        std::size_t nextIndex;
    };

    // A key given twice: the later value replaces the earlier one whole, sections included.
    void ForgetEarlierValue() {
        if (out_.empty()) {
            return;
        }
        out_.erase(path_);
        path_ += ':';  // the keys of its sections begin so
        auto it = out_.lower_bound(path_);
        while (it != out_.end() && it->first.size() >= path_.size() &&
               KeysEqual(std::string_view(it->first).substr(0, path_.size()), path_)) {
            it = out_.erase(it);
        }
        path_.pop_back();
    }

    bool Fail(std::string reason) {
        reason_ = std::move(reason);
        return false;
    }

    // Where a value begins: an array element takes the next index as its name.
    bool BeginValue() {
        if (frames_.empty()) {
            return Fail("the top level of a settings file must be an object");
        }
        Frame& frame = frames_.back();
        if (frame.array) {
            path_.resize(frame.pathLength);
            if (!path_.empty()) {
                path_ += ':';
            }
            path_ += std::to_string(frame.nextIndex++);
        }
        return true;
    }

    bool Value(std::string text) {
        if (!BeginValue()) {
            return false;
        }
        if (!path_.empty()) {
            out_.insert_or_assign(path_, std::move(text));
        }
        return true;
    }

    bool Open(bool array) {
        // The top level is the one object; any other container is a value of its own container.
        bool topLevel = frames_.empty() && !array;
        if (!topLevel && !BeginValue()) {
            return false;
        }
        if (frames_.size() == JsonFileSource::MaximumDepth) {
            return Fail("the settings file is nested deeper than " +
                        std::to_string(JsonFileSource::MaximumDepth) + " levels");
        }
        frames_.push_back({path_.size(), array, 0});
        return true;
    }

    bool Close() {
        path_.resize(frames_.back().pathLength);
        frames_.pop_back();
        return true;
    }

    KeyValues& out_;
    std::string path_;
    std::vector<Frame> frames_;
    std::string reason_;
};

// Settings files may end an object or array with a comma; the parser does not take that, so such
// commas are dropped first, outside strings and comments.
std::string WithoutTrailingCommas(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pendingComma = std::string::npos;  // index in `out` of a comma not yet confirmed
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            pendingComma = std::string::npos;
            out += c;
            for (++i; i < text.size(); ++i) {
                out += text[i];
                if (text[i] == '\\' && i + 1 < text.size()) {
                    out += text[++i];
                } else if (text[i] == '"') {
                    break;
                }
            }
            continue;
        }
        if (c == '/' && i + 1 < text.size() && (text[i + 1] == '/' || text[i + 1] == '*')) {
            std::size_t end = text[i + 1] == '/' ? text.find('\n', i) : text.find("*/", i + 2);
            end = end == std::string::npos ? text.size() : (text[i + 1] == '/' ? end : end + 2);
            out.append(text, i, end - i);
            i = end - 1;
            continue;
        }
        if ((c == '}' || c == ']') && pendingComma != std::string::npos) {
            out.erase(pendingComma, 1);
        }
        if (c == ',') {
            pendingComma = out.size();
        } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            pendingComma = std::string::npos;
        }
        out += c;
    }
    return out;
}

}  // namespace

JsonFileSource::JsonFileSource(std::string path)
    : path_(std::move(path)), values_(std::make_shared<const KeyValues>(Load())) {}

KeyValues JsonFileSource::Parse(const std::string& text) {
    KeyValues values;
    FlatteningHandler handler(values);
    bool parsed = false;
    try {
        parsed = nlohmann::json::sax_parse(WithoutTrailingCommas(text), &handler,
                                           nlohmann::json::input_format_t::json, /*strict=*/true,
                                           /*ignore_comments=*/true);
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument(e.what());
    }
    if (!parsed) {
        throw std::invalid_argument(handler.Reason());
    }
    return values;
}

KeyValues JsonFileSource::Load() const {
    // Made from UTF-8 explicitly, so that Windows opens a path with non-ASCII names too.
    std::filesystem::path path(std::u8string(path_.begin(), path_.end()));
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::error_code ignored;
        if (!std::filesystem::exists(path, ignored)) {
            return {};  // a missing settings file is no error
        }
        // There but not readable (refused, or held by a writer): no reason to drop its values.
        throw SettingsError("Failed to load configuration from file '" + path_ + "'.");
    }
    std::string text;
    char buffer[64 * 1024];
    while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(file.gcount()));
    }
    if (file.bad()) {
        throw SettingsError("Failed to load configuration from file '" + path_ + "'.");
    }
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text.erase(0, 3);
    }
    try {
        return Parse(text);
    } catch (const std::exception&) {
        std::throw_with_nested(
            SettingsError("Failed to load configuration from file '" + path_ + "'."));
    }
}

std::shared_ptr<const KeyValues> JsonFileSource::Snapshot() const {
    std::lock_guard lock(mutex_);
    return values_;
}

void JsonFileSource::Reload() {
    auto fresh = std::make_shared<const KeyValues>(Load());
    std::lock_guard lock(mutex_);
    values_ = std::move(fresh);
}

}  // namespace Settings
