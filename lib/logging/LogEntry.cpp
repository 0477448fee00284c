#include "logging/LogEntry.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace Logging {

std::string FormatTemplate(std::string_view messageTemplate, const std::vector<std::string>& arguments) {
    std::string result;
    result.reserve(messageTemplate.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < messageTemplate.size(); ++i) {
        char c = messageTemplate[i];
        if ((c == '{' || c == '}') && i + 1 < messageTemplate.size() && messageTemplate[i + 1] == c) {
            result += c;
            ++i;
            continue;
        }
        if (c == '{') {
            auto close = messageTemplate.find('}', i + 1);
            if (close != std::string_view::npos && next < arguments.size()) {
                result += arguments[next++];
                i = close;
                continue;
            }
        }
        result += c;
    }
    return result;
}

namespace {

std::string TypeName(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    std::string name = status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
    // An error thrown with std::throw_with_nested carries a wrapper type; show the error's own.
    constexpr std::string_view wrapper = "std::_Nested_exception<";
    if (name.rfind(wrapper, 0) == 0 && name.back() == '>') {
        name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
        constexpr std::string_view qualifier = " const";
        if (name.size() > qualifier.size() && name.compare(name.size() - qualifier.size(), qualifier.size(), qualifier) == 0) {
            name.resize(name.size() - qualifier.size());
        }
    }
    return name;
}

void Describe(const std::exception& error, std::string& text) {
    text += TypeName(typeid(error));
    text += ": ";
    text += error.what();
    try {
        std::rethrow_if_nested(error);
    } catch (const std::exception& inner) {
        text += "\n ---> ";
        Describe(inner, text);
    } catch (...) {
        text += "\n ---> (an error of unknown type)";
    }
}

}  // namespace

std::string DescribeError(const std::exception_ptr& error) {
    if (!error) {
        return {};
    }
    std::string text;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        Describe(e, text);
    } catch (...) {
        text = "(an error of unknown type)";
    }
    return text;
}

}  // namespace Logging
