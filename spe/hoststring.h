// Strings read from the host (firmware tables, the device tree, sysfs names and files, the
// command line), made safe to print: whoever wrote them may have put terminal controls, NUL
// bytes or megabytes of text in them.
#pragma once

#include <cstddef>
#include <string>

namespace vespora {

// Bytes a printed value may take before it is cut: a verdict line stays readable and a debug
// line stays well inside the diagnostic printer's buffer.
inline constexpr std::size_t kHostStringLimit = 200;

// The value as it may be printed: valid UTF-8 text is kept; each byte of a control character
// (C0 and C1 controls, DEL, the bidirectional overrides and isolates, line and paragraph
// separators), each byte that is not part of a valid UTF-8 sequence, and a NUL are shown as
// \xHH, and a backslash as \\, so that no shown text can pass for an escape. A value whose
// printed form would pass limit bytes is cut before the character that would pass it and ends
// in "...[cut, N bytes]", N being the value's whole length.
std::string printableHostString(const std::string& value, std::size_t limit = kHostStringLimit);

}  // namespace vespora
