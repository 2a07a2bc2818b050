// The flood rule. A page that wants to learn a private text can post sets of guesses: each
// request that passes says "not among these", and only a block tells it anything. A request
// holding many strings of an item's shape (many 7-digit numbers for a 7-digit phone item, many
// two-word names for a name) is therefore held like a block whether or not the item is among
// them, so a set can never be larger than the flood threshold.
//
// What counts as a candidate, for one item:
//   a digit item (4 or more digits, and digits at least half of its letters and digits):
//     every distinct window of D digits (D: the item's digit count) in a run of digits, where a
//     run continues across at most two characters of " -./()" (the separators a match skips)
//     and percent escapes are read as the characters they stand for;
//   any other item (W words, L letters and spaces): every distinct sequence of W consecutive
//     words (runs of letters, any script; compared without case) whose length lies within
//     L +/- max(2, L/4).
// Only the shape goes into these rules, never the text: ShapeOf() is called where a text is in
// hand (a publish), and the shapes are kept beside the configuration (see configuration.h).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace book {

struct ItemShape {
    std::string name;     // the item's display name (UTF-8)
    unsigned digits = 0;  // a digit item: how many digits; 0 for a word item
    unsigned words = 0;   // a word item: how many words
    unsigned length = 0;  // a word item: letters and single spaces between its words
    bool operator==(const ItemShape& o) const {
        return name == o.name && digits == o.digits && words == o.words && length == o.length;
    }
};

// The shape of an item's text (UTF-16). An item with no digit run and no word has no shape
// (digits and words 0) and never floods.
ItemShape ShapeOf(const std::string& _name, const std::u16string& _text);

// One line per item, "digits words length name"; Parse reads what Format wrote and throws
// std::invalid_argument naming the line it cannot read.
std::string FormatShapes(const std::vector<ItemShape>& _shapes);
std::vector<ItemShape> ParseShapes(const std::string& _text);

// The distinct candidates of _shape's kind in _data, counting no further than _stopAfter + 1.
size_t CountCandidates(std::string_view _data, const ItemShape& _shape, size_t _stopAfter);

// The first item of which _data holds more than _threshold candidates; none when no item
// floods (or _threshold is 0: the rule is off).
std::optional<std::string> Flooded(std::string_view _data, const std::vector<ItemShape>& _shapes, size_t _threshold);

}  // namespace book
