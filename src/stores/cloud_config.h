#pragma once
// The one transport setting both cloud clients share.

#include <chrono>

#include "cloud/transport.h"

namespace unicorn {

// Connection time-out 1 s, read time-out 1 s (the longest gap between
// bytes), no retries: exactly one attempt. And 10 s for the whole call:
// the largest object (a 1 MiB body's name) still goes up at 1 Mbit/s, and
// an answer trickling in below the read time-out costs a recording that,
// not the whole answer's length.
inline constexpr cloud::TransportConfig CLOUD_CONFIG{
    .connect_timeout = std::chrono::milliseconds(1000),
    .read_timeout = std::chrono::milliseconds(1000),
    .max_attempts = 1,
    .call_timeout = std::chrono::milliseconds(10000),
};

}  // namespace unicorn
