#include "settings/JsonFileSource.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

namespace Settings {

namespace {

void Flatten(const nlohmann::json& node, const std::string& prefix, KeyValues& out) {
    if (node.is_object()) {
        for (auto it = node.begin(); it != node.end(); ++it) {
            Flatten(it.value(), prefix.empty() ? it.key() : prefix + ":" + it.key(), out);
        }
    } else if (node.is_array()) {
        for (std::size_t i = 0; i < node.size(); ++i) {
            Flatten(node[i], prefix.empty() ? std::to_string(i) : prefix + ":" + std::to_string(i), out);
        }
    } else if (!prefix.empty()) {
        if (node.is_string()) {
            out[prefix] = node.get<std::string>();
        } else if (node.is_null()) {
            out[prefix] = "";
        } else {
            out[prefix] = node.dump();  // numbers and booleans as written in JSON
        }
    }
}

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

JsonFileSource::JsonFileSource(std::string path) : path_(std::move(path)), values_(Load()) {}

KeyValues JsonFileSource::Parse(const std::string& text) {
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(WithoutTrailingCommas(text), nullptr, true,
                                         /*ignore_comments=*/true);
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument(e.what());
    }
    if (!document.is_object()) {
        throw std::invalid_argument("the top level of a settings file must be an object");
    }
    KeyValues values;
    Flatten(document, "", values);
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
    std::ostringstream content;
    content << file.rdbuf();
    std::string text = content.str();
    if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        text.erase(0, 3);
    }
    try {
        return Parse(text);
    } catch (const std::exception&) {
        std::throw_with_nested(SettingsError("Failed to load configuration from file '" + path_ + "'."));
    }
}

KeyValues JsonFileSource::Snapshot() const {
    std::lock_guard lock(mutex_);
    return values_;
}

void JsonFileSource::Reload() {
    KeyValues fresh = Load();
    std::lock_guard lock(mutex_);
    values_ = std::move(fresh);
}

}  // namespace Settings
