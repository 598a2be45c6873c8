#include "recording/create_unicorn.h"

#include <spdlog/logger.h>

#include <exception>
#include <string_view>

#include "util/log_text.h"

namespace unicorn {
namespace {

void run_step(const StoreStepFn& step, std::string_view name, bool& member, const char* prefix,
              spdlog::logger& logger) noexcept {
  StepResult result;
  try {
    if (!step)
      result = "store not configured";
    else
      result = step(name);
  } catch (const std::exception& e) {
    result = e.what();
  } catch (...) {
    result = "unknown error";
  }
  const StepError& error = result.error;
  member = !error && result.member;
  if (error) {
    try {
      logger.error("{}{}", prefix, printable(*error));
    } catch (...) {
      // A failing log sink must not turn into a failed request.
    }
  }
}

}  // namespace

UnicornResult create_unicorn(const Unicorn& unicorn, const StoreSteps& steps, spdlog::logger& logger) {
  UnicornResult result;
  const std::string_view name = unicorn.name;
  run_step(steps.mysql, name, result.mysql, "Failed to insert to mysql: ", logger);
  run_step(steps.mongodb, name, result.mongodb, "Failed to insert to mongodb: ", logger);
  run_step(steps.s3, name, result.s3, "Failed to upload to S3: ", logger);
  run_step(steps.dynamodb, name, result.dynamodb, "Failed to insert to dynamodb: ", logger);
  return result;
}

}  // namespace unicorn
