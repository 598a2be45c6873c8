#pragma once
// Error texts in the SDKs' convention:
//   An error occurred (CODE) when calling the OPERATION operation: MESSAGE
// built from a service's error body, with the HTTP status and its reason
// phrase standing in when the body says nothing usable. Pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace unicorn::cloud {

// `message` without the canonical request and string to sign that AWS puts
// into a signature error ("The Canonical String for this request should
// have been ...", "The String-to-Sign should have been ..."): the text is
// cut at the first of them, trailing blanks and line breaks included.
std::string without_signing_details(std::string_view message);

// The standard reason phrase for a status ("Internal Server Error"), or
// `fallback` (the phrase the server sent) for codes not in the table.
std::string http_reason_phrase(long status, std::string_view fallback = {});

// The decoded text of the first <tag>...</tag> in `xml` (elements without
// attributes, as the AWS XML protocols write them); nullopt when absent.
std::optional<std::string> xml_element_text(std::string_view xml, std::string_view tag);

std::string operation_error_text(std::string_view operation, std::string_view code, std::string_view message);

// The two below cut the signing details from the server's message; the
// caller masks the call's Secrets (util/redaction.h) in what they return,
// which also bounds its length (a cut here, before masking, could leave
// part of a secret).

// S3's REST-XML errors: <Error><Code>..</Code><Message>..</Message></Error>.
std::string xml_error_text(std::string_view operation, long status, std::string_view reason, std::string_view body);

// The JSON protocol's errors (DynamoDB): {"__type": "...#Code", "message": ...}.
std::string json_error_text(std::string_view operation, long status, std::string_view reason, std::string_view body);

}  // namespace unicorn::cloud
