#pragma once
// Parsing JSON with the place of a fault, for error texts a person can act on.

#include <boost/json/fwd.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace unicorn {

// Parses `text` as one JSON value like boost::json::parse with `opts`. On a
// fault sets `ec` and `where` to the place the parser stopped, as
// "line L, column C" (both from 1; the column counts UTF-8 characters, so it
// matches an editor's), and returns null.
boost::json::value parse_json(std::string_view text, const boost::json::parse_options& opts,
                              boost::system::error_code& ec, std::string& where);

// One member of a JSON object's top level, as read_json_members() finds it:
// its last occurrence counts (as boost::json::object keeps the last of a
// repeated key).
struct JsonMember {
  bool present = false;    // the key is at the top level
  bool is_string = false;  // its last value is a string
  std::string text;        // that string, decoded; empty otherwise
};

struct JsonMembers {
  bool is_object = false;           // the value is an object
  std::vector<JsonMember> members;  // one per name asked for, in their order
};

// Parses and checks `text` as parse_json() does (the same faults, at the same
// places) without building its value: only the top-level string members
// named in `names` are kept. Memory is the text of those members (at most
// `text`'s size) and a few bytes per level of nesting, whatever the
// text holds; a tree of it would take up to ~15 bytes per byte.
JsonMembers read_json_members(std::string_view text, const boost::json::parse_options& opts,
                              std::initializer_list<std::string_view> names, boost::system::error_code& ec,
                              std::string& where);

// "line L, column C" of byte `offset` in `text`.
std::string text_position(std::string_view text, std::size_t offset);

// The optimal-string-alignment distance (insertions, deletions, substitutions
// and swaps of neighbours, ASCII case ignored), stopping at `limit` + 1.
std::size_t edit_distance(std::string_view a, std::string_view b, std::size_t limit);

}  // namespace unicorn
