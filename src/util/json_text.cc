#include "util/json_text.h"

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <utility>
#include <vector>

namespace unicorn {
namespace {

namespace json = boost::json;

// A basic_parser handler that builds nothing: it follows the nesting and
// copies only the strings of the wanted top-level members. Its limits are
// those of the handler that builds a value (boost::json::stream_parser's),
// so the parser refuses exactly what parse_json() refuses.
class MemberReader {
 public:
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  explicit MemberReader(std::initializer_list<std::string_view> names) : names_(names) {
    found.members.resize(names_.size());
    for (std::string_view n : names_) longest_ = std::max(longest_, n.size());
  }

  JsonMembers found;

  static bool on_document_begin(json::error_code&) { return true; }
  static bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    if (depth_ == 0) found.is_object = true;
    begin_value(false);
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(json::error_code&) {
    begin_value(false);
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth_;
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    add_key(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    add_key(s);
    if (depth_ == 1 && found.is_object) {
      wanted_ = -1;
      for (std::size_t i = 0; i < names_.size() && !key_too_long_; ++i) {
        if (names_.begin()[i] == std::string_view(key_)) wanted_ = static_cast<int>(i);
      }
    }
    key_.clear();
    key_too_long_ = false;
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    add_string(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    add_string(s);
    string_open_ = false;
    target_ = nullptr;
    return true;
  }
  static bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) { return scalar(); }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) { return scalar(); }
  bool on_double(double, json::string_view, json::error_code&) { return scalar(); }
  bool on_bool(bool, json::error_code&) { return scalar(); }
  bool on_null(json::error_code&) { return scalar(); }
  static bool on_comment_part(json::string_view, json::error_code&) { return true; }
  static bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // A value starts: when it is a wanted member's, it replaces what an
  // earlier occurrence of the key held.
  JsonMember* begin_value(bool is_string) {
    if (wanted_ < 0) return nullptr;
    JsonMember& m = found.members[static_cast<std::size_t>(wanted_)];
    wanted_ = -1;
    m.present = true;
    m.is_string = is_string;
    m.text.clear();
    return &m;
  }
  bool scalar() {
    begin_value(false);
    return true;
  }
  void add_string(json::string_view s) {
    if (!string_open_) {
      string_open_ = true;
      JsonMember* m = begin_value(true);
      target_ = m ? &m->text : nullptr;
    }
    if (target_) target_->append(s.data(), s.size());
  }
  // Only top-level keys are looked at, and only as far as the longest name.
  void add_key(json::string_view s) {
    if (depth_ != 1 || key_too_long_) return;
    if (key_.size() + s.size() > longest_) {
      key_too_long_ = true;
      return;
    }
    key_.append(s.data(), s.size());
  }

  std::initializer_list<std::string_view> names_;
  std::size_t longest_ = 0;
  std::size_t depth_ = 0;
  int wanted_ = -1;  // the name whose value comes next
  std::string key_;
  bool key_too_long_ = false;
  bool string_open_ = false;
  std::string* target_ = nullptr;
};

}  // namespace

std::string text_position(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      ++line;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {  // not a UTF-8 continuation byte
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

boost::json::value parse_json(std::string_view text, const boost::json::parse_options& opts,
                              boost::system::error_code& ec, std::string& where) {
  namespace json = boost::json;
  json::stream_parser p({}, opts);
  std::size_t used = p.write_some(text.data(), text.size(), ec);
  if (!ec && used < text.size()) {
    ec = json::error::extra_data;  // what json::parse reports for text after the value
  } else if (!ec) {
    p.finish(ec);  // a value cut short is found only here, at the end of the text
    used = text.size();
  }
  if (ec) {
    where = text_position(text, used);
    return nullptr;
  }
  return p.release();
}

JsonMembers read_json_members(std::string_view text, const boost::json::parse_options& opts,
                              std::initializer_list<std::string_view> names, boost::system::error_code& ec,
                              std::string& where) {
  json::basic_parser<MemberReader> p(opts, names);
  // As parse_json() does it, so that a fault is named and placed alike.
  std::size_t used = p.write_some(true, text.data(), text.size(), ec);
  if (!ec && used < text.size()) {
    ec = json::error::extra_data;
  } else if (!ec) {
    p.write_some(false, nullptr, 0, ec);
    used = text.size();
  }
  if (ec) {
    where = text_position(text, used);
    return {};
  }
  return std::move(p.handler().found);
}

std::size_t edit_distance(std::string_view a, std::string_view b, std::size_t limit) {
  const std::size_t diff = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (diff > limit) return limit + 1;
  auto same = [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  };
  // Three rows of the classic table: two back for the swap of neighbours.
  std::vector<std::size_t> before(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = same(a[i - 1], b[j - 1]) ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1]))
        cur[j] = std::min(cur[j], before[j - 2] + 1);
    }
    before.swap(prev);
    prev.swap(cur);
  }
  return std::min(prev[b.size()], limit + 1);
}

}  // namespace unicorn
