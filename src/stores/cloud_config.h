#pragma once
// The one transport setting both cloud clients share.

#include <chrono>

#include "cloud/transport.h"

namespace unicorn {

// Connection time-out 1 s, read time-out 1 s (the longest gap between
// bytes), no retries: exactly one attempt.
inline constexpr cloud::TransportConfig CLOUD_CONFIG{
    .connect_timeout = std::chrono::milliseconds(1000),
    .read_timeout = std::chrono::milliseconds(1000),
    .max_attempts = 1,
};

}  // namespace unicorn
