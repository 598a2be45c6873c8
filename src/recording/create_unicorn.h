#pragma once
// The recording of one name in the four stores, one after the other.

#include <spdlog/fwd.h>

#include <string>

#include "recording/store_step.h"

namespace unicorn {

// The request record: the name to record, any UTF-8 text (NUL included).
struct Unicorn {
  std::string name;
};

// One member per store, in answer order: false when its step failed or
// cleared it (StepResult::member).
struct UnicornResult {
  bool mysql = true;
  bool mongodb = true;
  bool s3 = true;
  bool dynamodb = true;
};

// The four steps in the order they run. Each is called on the request's own
// thread and must be safe to call from several threads at once.
struct StoreSteps {
  StoreStepFn mysql;
  StoreStepFn mongodb;
  StoreStepFn s3;
  StoreStepFn dynamodb;
};

// Runs every step in order, never skipping one. A failed step writes
// "<prefix><error text>" to `logger` at error level and clears its member.
// Never throws.
UnicornResult create_unicorn(const Unicorn& unicorn, const StoreSteps& steps, spdlog::logger& logger);

}  // namespace unicorn
