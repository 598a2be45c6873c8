#pragma once
// Parsing JSON with the place of a fault, for error texts a person can act on.

#include <boost/json/fwd.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace unicorn {

// Parses `text` as one JSON value like boost::json::parse with `opts`. On a
// fault sets `ec` and `where` to the place the parser stopped, as
// "line L, column C" (both from 1; the column counts UTF-8 characters, so it
// matches an editor's), and returns null.
boost::json::value parse_json(std::string_view text, const boost::json::parse_options& opts,
                              boost::system::error_code& ec, std::string& where);

// "line L, column C" of byte `offset` in `text`.
std::string text_position(std::string_view text, std::size_t offset);

// The optimal-string-alignment distance (insertions, deletions, substitutions
// and swaps of neighbours, ASCII case ignored), stopping at `limit` + 1.
std::size_t edit_distance(std::string_view a, std::string_view b, std::size_t limit);

}  // namespace unicorn
