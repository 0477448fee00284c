#include "ToolPlatform.h"

namespace Keskarin::ToolPlatform {

std::string HostNameFilePath() {
    return "/opt/Orrelane/hostname.txt";
}

void UseUnchangedLineEnds() {
    // Standard streams never translate line ends here.
}

}  // namespace Keskarin::ToolPlatform
