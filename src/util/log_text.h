#pragma once

#include <string>
#include <string_view>

namespace unicorn {

// Returns `text` with control characters (CR, LF, ESC, ...) written as \n,
// \r, \t or \xHH, so that outside text inside a log line (an error message
// quoting a name, a request path) can't forge or split lines. Text without
// control characters is returned unchanged.
std::string printable(std::string_view text);

}  // namespace unicorn
