#pragma once
// Owning pointers for libcurl's handle types.

#include <curl/curl.h>

#include <memory>

namespace unicorn::cloud {

struct curl_easy_delete {
  void operator()(CURL* h) const {
    if (h) curl_easy_cleanup(h);
  }
};
struct curl_multi_delete {
  void operator()(CURLM* h) const {
    if (h) curl_multi_cleanup(h);
  }
};
// Frees every node from the given one on, so own only the list's head, never a node inside it.
struct curl_slist_delete {
  void operator()(curl_slist* l) const {
    if (l) curl_slist_free_all(l);
  }
};

using curl_easy_ptr = std::unique_ptr<CURL, curl_easy_delete>;
using curl_multi_ptr = std::unique_ptr<CURLM, curl_multi_delete>;
using curl_slist_ptr = std::unique_ptr<curl_slist, curl_slist_delete>;

}  // namespace unicorn::cloud
