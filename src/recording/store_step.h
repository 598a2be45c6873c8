#pragma once
// The contract every store step follows (UnicornResult is in create_unicorn.h).

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace unicorn {

// Outcome of one store step: std::nullopt when it completed, otherwise the
// error's text as the client, the file system or the encoder reported it.
using StepError = std::optional<std::string>;

// A store step takes the name and may clear its own member while completing
// (the MySQL step does so for a privileged account). It must not throw; the
// fan-out still catches anything that escapes and treats it as a failure.
using StoreStepFn = std::function<StepError(std::string_view name, bool& member)>;

}  // namespace unicorn
