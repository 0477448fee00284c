/*
 * Runs the dialogue on the standard streams and turns its result, or an escaped exception, into
 * the process's exit code.
 */
#include "Program.h"

#include <cstdio>
#include <exception>
#include <iostream>

#include "Dialogue.h"
#include "KeySource.h"
#include "ToolPlatform.h"
#include "platform/ProcessExit.h"

namespace Keskarin {

namespace {

// Fixed when the tool is built; the tool reads no setting at run time.
constexpr const char* ZoneDomain = KESKARIN_ZONE_DOMAIN;

}  // namespace

void Program::Main(std::vector<std::string> /*arguments*/) {
    // Comes before the first output, so that the prompt's CR LF is already written unchanged.
    ToolPlatform::UseUnchangedLineEnds();
    ConsoleKeySource keys;
    int exitCode = RunDialogue(std::cin, std::cout, std::cerr, keys,
                               ToolPlatform::HostNameFilePath(), ZoneDomain);
    Platform::EndProcess(exitCode);
}

}  // namespace Keskarin

int main(int argc, char** argv) {
    // With argc 0 both ends are argv, giving an empty list.
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    try {
        Keskarin::Program::Main(std::move(arguments));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Keskarin failed: %s\r\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "Keskarin failed.\r\n");
    }
    // Reached only after a catch, as Main never returns.
    Platform::EndProcess(1);
}
