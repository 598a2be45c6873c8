#include "recording/create_unicorn.h"

#include <exception>

#include "util/log_text.h"

namespace unicorn {
namespace {

void run_step(const StoreStepFn& step, std::string_view name, bool& member, const char* prefix,
              spdlog::logger& logger) noexcept {
  StepError error;
  try {
    if (!step)
      error = "store not configured";
    else
      error = step(name, member);
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "unknown error";
  }
  if (error) {
    member = false;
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
