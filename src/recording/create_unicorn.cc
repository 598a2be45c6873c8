#include "recording/create_unicorn.h"

#include <spdlog/logger.h>

#include <exception>
#include <string_view>

#include "util/log_text.h"

namespace unicorn {
namespace {

// Whether `entry`'s step completed with its member set; a failure is logged.
bool run_step(const StoreEntry& entry, std::string_view name, spdlog::logger& logger) noexcept {
  const StepResult result = [&] {
    try {
      if (!entry.step) return StepResult::failed("store not configured");
      return entry.step(name);
    } catch (const std::exception& e) {
      return StepResult::failed(e.what());
    } catch (...) {
      return StepResult::failed("unknown error");
    }
  }();
  if (result.failed()) {
    try {
      // Bounded whatever the step quotes: a text from outside is cut where
      // it enters (1 KiB), and the line cuts what the step adds to it.
      logger.error("{}{}", entry.failure_prefix, printable(bounded_text(result.error(), MAX_ERROR_TEXT)));
    } catch (...) {
      // A failing log sink must not turn into a failed request.
    }
  }
  return !result.failed() && result.member();
}

}  // namespace

std::vector<std::string> store_members(const StoreTable& stores) {
  std::vector<std::string> members;
  members.reserve(stores.size());
  for (const StoreEntry& entry : stores) members.push_back(entry.member);
  return members;
}

UnicornResult create_unicorn(const Unicorn& unicorn, const StoreTable& stores, spdlog::logger& logger) {
  UnicornResult result(stores.size());
  const std::string_view name = unicorn.name;
  for (std::size_t i = 0; i < stores.size(); ++i) result[i] = run_step(stores[i], name, logger);
  return result;
}

}  // namespace unicorn
