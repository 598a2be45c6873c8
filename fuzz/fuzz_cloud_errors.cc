// Error texts from S3 XML and DynamoDB JSON error bodies: any body, status
// and reason give one text in the SDKs' shape, naming the operation.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "cloud/errors.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const long status = in.ConsumeIntegralInRange<long>(100, 599);
  const std::string reason = in.ConsumeRandomLengthString(32);
  const bool xml = in.ConsumeBool();
  const std::string body = in.ConsumeRemainingBytesAsString();

  const std::string text = xml ? cloud::xml_error_text("PutObject", status, reason, body)
                               : cloud::json_error_text("PutItem", status, reason, body);
  FUZZ_CHECK(text.starts_with("An error occurred ("));
  FUZZ_CHECK(text.find(xml ? ") when calling the PutObject operation: " : ") when calling the PutItem operation: ") !=
             std::string::npos);
  // A body without an error element says nothing: the status stands in.
  if (xml && body.find("<Error>") == std::string::npos)
    FUZZ_CHECK(text.starts_with("An error occurred (" + std::to_string(status) + ")"));
  return 0;
}
