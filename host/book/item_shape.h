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
//   any other item of two or more words (W words, L letters and spaces; one word alone has no
//     shape, as every text is full of words of a similar length): every distinct sequence of W consecutive
//     words whose length lies within L +/- max(2, L/4). A word is a run of letters (ASCII or
//     any UTF-8 letter sequence; compared without ASCII case) with white space or text
//     punctuation on both sides; words of one sequence are at most two such characters apart.
//     A run holding a digit, or touching anything else (a "_" or "/", a control byte, a byte
//     that is not UTF-8), is no word: identifiers, paths, base64 and binary data hold none.
// Only the shape goes into these rules, never the text: ShapeOf() is called where a text is in
// hand (a publish), and the shapes are kept beside the configuration (see configuration.h).
#pragma once

#include <cstddef>
#include <memory>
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

// The shape of an item's text (UTF-16). An item that is neither (fewer than 4 digits, fewer
// than 2 words) has no shape (digits and words 0) and never floods.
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

class CandidateCounter;
// The same, fed a request's data in pieces (a large body is never held in memory whole): the
// memory it takes is bounded by the threshold, not by the data.
class FloodCheck {
public:
    FloodCheck(const std::vector<ItemShape>& _shapes, size_t _threshold);
    ~FloodCheck();
    FloodCheck(const FloodCheck&) = delete;
    FloodCheck& operator=(const FloodCheck&) = delete;
    // False once an item floods (the rest need not be fed) or when no item has a shape.
    bool Feed(std::string_view _data);
    // The item that floods, if any, once everything is fed.
    std::optional<std::string> Finish();

private:
    std::vector<ItemShape> m_shapes;
    std::vector<std::unique_ptr<CandidateCounter>> m_counters;
};

}  // namespace book
