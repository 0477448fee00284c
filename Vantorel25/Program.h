#pragma once

#include <string>
#include <vector>

namespace Vantorel25 {

class Program {
public:
    // Builds the service host with its defaults, the service lifetime when the process runs as a
    // service, and the worker as its one hosted service, then runs it until it has stopped.
    // Returns the process's exit code: 0, or 1 when the worker failed.
    static int Main(std::vector<std::string> arguments);
};

}  // namespace Vantorel25
