#pragma once

// How a failure reads as text. A failure is followed through the causes nested in it
// (std::throw_with_nested), outermost first; one that is no std::exception reads as
// UnknownErrorText and has no causes of its own.

#include <exception>
#include <string>

namespace Logging {

constexpr const char* UnknownErrorText = "an error of unknown type";

// The full text, as the log shows it: the failure's type and message, then each nested cause on a
// line of its own introduced by " ---> ", for example
//   "std::logic_error: outer\n ---> std::runtime_error: inner"
// (an error of unknown type stands there as "(an error of unknown type)"). Empty for no failure.
std::string DescribeError(const std::exception_ptr& error);

// The messages alone on one line, the failure's first: "outer ---> inner". Empty for no failure.
std::string ErrorMessages(const std::exception_ptr& error);

// The failure's own message, without its causes. Empty for no failure.
std::string ErrorMessage(const std::exception_ptr& error);

}  // namespace Logging
