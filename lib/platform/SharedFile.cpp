// The parts of SharedFile that are the same on every platform.

#include "platform/SharedFile.h"

namespace Platform {

void SharedFile::WriteWholeOrPutBack(std::string_view bytes, const std::string* earlier) {
    try {
        WriteAt(0, bytes);
        SetLength(bytes.size());
        Flush();
    } catch (...) {
        if (earlier != nullptr) {
            try {
                WriteAt(0, *earlier);
                SetLength(earlier->size());
                Flush();
            } catch (...) {
                // The first failure is the one to report.
            }
        }
        throw;
    }
}

}  // namespace Platform
