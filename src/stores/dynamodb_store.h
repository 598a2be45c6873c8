#pragma once
// The DynamoDB step: one PutItem of {"name": {"S": NAME}}.

#include <memory>
#include <string>
#include <string_view>

#include "cloud/dynamodb_client.h"
#include "stores/store_step.h"

namespace unicorn {

// The PutItem request body for `name` in `table_name`, JSON-escaped
// (quotes, control characters and NUL included).
std::string put_item_body(std::string_view table_name, std::string_view name);

// write() is the dynamodb step of the store table (main.cc): it may be called
// from many threads at once and never throws; a failure is its StepResult's
// error text.
class DynamoDbStore {
 public:
  DynamoDbStore(std::shared_ptr<const cloud::DynamoDbClient> client, std::string table_name);

  // One PutItem, no condition, one attempt.
  [[nodiscard]] StepResult write(std::string_view name) const;

 private:
  const std::shared_ptr<const cloud::DynamoDbClient> client_;
  const std::string table_name_;
};

}  // namespace unicorn
