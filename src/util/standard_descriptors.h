#pragma once

namespace unicorn {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// none of them is later handed out for a connection or a file (and log lines
// meant for standard error are never written into a socket). Returns false
// when /dev/null cannot be opened.
bool open_standard_descriptors();

}  // namespace unicorn
