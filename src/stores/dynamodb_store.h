#pragma once
// The DynamoDB step: one PutItem of {"name": {"S": NAME}}.
//
// main constructs it once, after loading config.json:
//   auto cloud_cfg = cloud::resolve_standard_config();  // throws cloud::CloudConfigError
//   auto dynamodb = std::make_shared<cloud::DynamoDbClient>(cloud_cfg, unicorn::CLOUD_CONFIG);
//   unicorn::DynamoDbStore dynamodb_store(dynamodb, cfg.dynamodb_table);
//   steps.dynamodb = [&dynamodb_store](std::string_view name, bool&) { return dynamodb_store.write(name); };

#include <memory>
#include <string>
#include <string_view>

#include "cloud/dynamodb_client.h"
#include "recording/store_step.h"

namespace unicorn {

// The PutItem request body for `name` in `table_name`, JSON-escaped
// (quotes, control characters and NUL included).
std::string put_item_body(std::string_view table_name, std::string_view name);

// Safe to call write() from many threads at once.
class DynamoDbStore {
 public:
  DynamoDbStore(std::shared_ptr<const cloud::DynamoDbClient> client, std::string table_name);

  // One PutItem, no condition, one attempt. Never throws.
  StepError write(std::string_view name) const;

 private:
  const std::shared_ptr<const cloud::DynamoDbClient> client_;
  const std::string table_name_;
};

}  // namespace unicorn
