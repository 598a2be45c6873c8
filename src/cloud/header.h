#pragma once
// One HTTP header field, as the signer signs it and the transport sends and
// receives it.

#include <string>

namespace unicorn::cloud {

struct Header {
  std::string name;
  std::string value;
};

}  // namespace unicorn::cloud
