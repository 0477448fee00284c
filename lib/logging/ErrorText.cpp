#include "logging/ErrorText.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <typeinfo>

namespace Logging {

namespace {

std::string TypeName(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> demangled(
        abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    std::string name =
        status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
    // An error thrown with std::throw_with_nested carries a wrapper type; show the error's own.
    constexpr std::string_view wrapper = "std::_Nested_exception<";
    if (name.rfind(wrapper, 0) == 0 && name.back() == '>') {
        name = name.substr(wrapper.size(), name.size() - wrapper.size() - 1);
        constexpr std::string_view qualifier = " const";
        if (name.size() > qualifier.size() &&
            name.compare(name.size() - qualifier.size(), qualifier.size(), qualifier) == 0) {
            name.resize(name.size() - qualifier.size());
        }
    }
    return name;
}

// Calls `text` with each failure of the chain, outermost first (null for one that is no
// std::exception), and joins what it gives with `separator`.
template <typename LinkText>
std::string JoinChain(const std::exception_ptr& error, std::string_view separator, LinkText text) {
    std::string joined;
    std::exception_ptr next = error;
    while (next) {
        std::exception_ptr cause;
        if (!joined.empty()) {
            joined += separator;
        }
        try {
            std::rethrow_exception(next);
        } catch (const std::exception& e) {
            joined += text(&e);
            // Read the cause without rethrowing it: a nested_exception made outside a handler
            // holds none, and rethrowing that would end the process.
            if (auto nested = dynamic_cast<const std::nested_exception*>(&e)) {
                cause = nested->nested_ptr();
            }
        } catch (...) {
            joined += text(nullptr);
        }
        next = cause;
    }
    return joined;
}

std::string MessageOf(const std::exception* error) {
    return error ? error->what() : UnknownErrorText;
}

}  // namespace

std::string DescribeError(const std::exception_ptr& error) {
    return JoinChain(error, "\n ---> ", [](const std::exception* e) -> std::string {
        if (e == nullptr) {
            // UnknownErrorText, in brackets where "type: message" would stand.
            return "(an error of unknown type)";
        }
        return TypeName(typeid(*e)) + ": " + e->what();
    });
}

std::string ErrorMessages(const std::exception_ptr& error) {
    return JoinChain(error, " ---> ", MessageOf);
}

std::string ErrorMessage(const std::exception_ptr& error) {
    if (!error) {
        return {};
    }
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return UnknownErrorText;
    }
}

}  // namespace Logging
