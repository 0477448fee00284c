#pragma once

#include "hosting/HostBuilder.h"

namespace TestSupport {

// The names that the tests' hosts are built with. The prefix is their own, so that no variable of
// the environment that runs the tests reaches their host settings.
inline const Hosting::HostBuilder::ProgramNames TestProgram{"VANTORELTEST_",
                                                            "VantorelTest-Console"};

}  // namespace TestSupport
