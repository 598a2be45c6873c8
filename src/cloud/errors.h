#pragma once
// Error texts in the SDKs' convention:
//   An error occurred (CODE) when calling the OPERATION operation: MESSAGE
// built from a service's error body, with the HTTP status and its reason
// phrase standing in when the body says nothing usable. Pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace cloud {

// The standard reason phrase for a status ("Internal Server Error"), or
// `fallback` (the phrase the server sent) for codes not in the table.
std::string http_reason_phrase(long status, std::string_view fallback = {});

// The decoded text of the first <tag>...</tag> in `xml` (elements without
// attributes, as the AWS XML protocols write them); nullopt when absent.
std::optional<std::string> xml_element_text(std::string_view xml, std::string_view tag);

std::string operation_error_text(std::string_view operation, std::string_view code, std::string_view message);

// S3's REST-XML errors: <Error><Code>..</Code><Message>..</Message></Error>.
std::string xml_error_text(std::string_view operation, long status, std::string_view reason, std::string_view body);

// The JSON protocol's errors (DynamoDB): {"__type": "...#Code", "message": ...}.
std::string json_error_text(std::string_view operation, long status, std::string_view reason, std::string_view body);

}  // namespace cloud
