#pragma once
// One HTTP header field, as the signer signs it and the transport sends and
// receives it.

#include <string>

namespace cloud {

struct Header {
  std::string name;
  std::string value;
};

}  // namespace cloud
