/*
 * Gives the name, without extension, of the service manager's process.
 */
#include "platform/ServiceManager.h"

namespace Platform {

std::string_view ServiceManagerProcessName() {
    return "services";
}

}  // namespace Platform
