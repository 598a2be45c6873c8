#pragma once
// The recording of one name in the stores, one after the other.

#include <spdlog/fwd.h>

#include <string>
#include <vector>

#include "stores/store_step.h"

namespace unicorn {

// The request record: the name to record, any UTF-8 text (NUL included).
struct Unicorn {
  std::string name;
};

// One store of the table main builds: the one place that names the stores.
// The fan-out runs the steps in the table's order; the answer's members, its
// OpenAPI schema and the metrics' store labels follow the same order.
struct StoreEntry {
  std::string member;          // the answer's key and the metrics' store label: [a-z0-9_]+, unique
  std::string failure_prefix;  // begins the error line of a failed step
  StoreStepFn step;            // called on the request's own thread, from several threads at once
};
using StoreTable = std::vector<StoreEntry>;

// The members of `stores`, in order.
std::vector<std::string> store_members(const StoreTable& stores);

// One member per store of the table, in its order: false when its step
// failed or cleared it (StepResult::member).
using UnicornResult = std::vector<bool>;

// Runs every step in order, never skipping one. A failed step writes
// "<failure_prefix><error text>" to `logger` at error level and clears its
// member. Never throws, out of memory aside.
UnicornResult create_unicorn(const Unicorn& unicorn, const StoreTable& stores, spdlog::logger& logger);

}  // namespace unicorn
