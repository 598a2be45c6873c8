#pragma once
// The DynamoDB step: one PutItem of {"name": {"S": NAME}}.
//
// main builds one after loading config.json, keeps it to the end of the
// process, and makes its write() the dynamodb step of StoreSteps:
//   const cloud::StandardConfig cloud_config = cloud::resolve_standard_config();  // throws CloudConfigError
//   const DynamoDbStore& dynamodb =
//       *new DynamoDbStore(std::make_shared<cloud::DynamoDbClient>(cloud_config, CLOUD_CONFIG), config.dynamodb_table);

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
  StepResult write(std::string_view name) const;

 private:
  const std::shared_ptr<const cloud::DynamoDbClient> client_;
  const std::string table_name_;
};

}  // namespace unicorn
