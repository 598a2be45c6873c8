#include "stores/dynamodb_store.h"

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <utility>

namespace unicorn {

std::string put_item_body(std::string_view table_name, std::string_view name) {
  boost::json::object item;
  item["name"] = boost::json::object{{"S", boost::json::string(name)}};
  boost::json::object body;
  body["TableName"] = boost::json::string(table_name);
  body["Item"] = std::move(item);
  // For table t and name a"b this gives {"TableName":"t","Item":{"name":{"S":"a\"b"}}}.
  return boost::json::serialize(body);
}

DynamoDbStore::DynamoDbStore(std::shared_ptr<const cloud::DynamoDbClient> client, std::string table_name)
    : client_(std::move(client)), table_name_(std::move(table_name)) {}

StepResult DynamoDbStore::write(std::string_view name) const {
  try {
    cloud::Outcome<std::string> r = client_->call("PutItem", put_item_body(table_name_, name));
    if (!r) return StepResult::failed(r.error());
    return StepResult::ok();
  } catch (const std::exception& e) {
    return StepResult::failed(e.what());
  }
}

}  // namespace unicorn
