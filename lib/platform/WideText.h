#pragma once

// UTF-8 <-> UTF-16 at the Windows API boundary, for the Windows code of this layer and of the
// libraries above it. Only the Windows build defines these.

#include <string>
#include <string_view>

namespace Platform::Windows {

std::wstring ToWide(std::string_view utf8);
std::string ToUtf8(std::wstring_view utf16);

}  // namespace Platform::Windows
