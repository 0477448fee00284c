#pragma once

#include <string>
#include <vector>

namespace Keskarin {

class Program {
public:
    // Runs the host-name dialogue on the console and ends the process with its exit code. The
    // arguments are ignored.
    [[noreturn]] static void Main(std::vector<std::string> arguments);
};

}  // namespace Keskarin
