/*
 * Describes each named item by a shape and counts how many distinct pieces of request data fit
 * that shape, to tell a flood of candidates. The shape is either a digit count, or a word count
 * with a letter length. ShapeOf derives the shape from the item's UTF-16 text, and FormatShapes
 * and ParseShapes store shapes one per line. CandidateCounter decodes form escapes byte by byte
 * and collects distinct digit windows or word sequences, stopping once it holds more than its
 * threshold. FloodCheck runs one counter per usable shape over data fed in pieces and names the
 * first item found over the threshold.
 */
#include "host/book/item_shape.h"

#include <algorithm>
#include <memory>
#include <cctype>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

namespace book {

namespace {

// A digit item needs at least this many digits and no more letters than digits.
constexpr unsigned kMinDigits = 4;
// One word alone is no shape: every text is full of words of a similar length.
constexpr unsigned kMinWords = 2;
// Up to kMaxSeparators of these in a row keep a digit run going, so "12 34-56" is one run and "12
// - 34" is not.
constexpr std::string_view kSeparators = " -./()";
constexpr size_t kMaxSeparators = 2;
// What may stand between the words of one sequence, and around a word: white space and the
// punctuation of text. Anything else (a joiner such as "_" or "/", a control byte, a byte that
// is not UTF-8) makes what it touches no word: identifiers, paths, base64 and binary data.
constexpr std::string_view kWordGaps = " \t\r\n,;.:'\"-()[]{}<>!?&=|";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// ASCII letters, plus every code unit from 0xC0 up, count as letters.
bool IsLetter16(char16_t c) { return (c < 0x80 && std::isalpha(static_cast<int>(c))) || c >= 0xC0; }

int HexValue(char c) {
    if (IsDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The counter of one item's candidates, fed the data in pieces.
class CandidateCounter {
public:
    CandidateCounter(const ItemShape& _shape, size_t _stopAfter) : m_shape(_shape), m_stopAfter(_stopAfter) {
        // The tolerance is a quarter of the length, at least 2: length 10 accepts 8 to 12, length
        // 20 accepts 15 to 25.
        const size_t tolerance = std::max<size_t>(2, _shape.length / 4);
        m_low = _shape.length > tolerance ? _shape.length - tolerance : 0;
        m_high = _shape.length + tolerance;
    }
    // Over only once the distinct count exceeds the threshold; exactly reaching it is not over.
    bool Over() const { return m_seen.size() > m_stopAfter; }
    const std::string& Name() const { return m_shape.name; }
    size_t Count() const { return m_seen.size(); }

    // Bytes as sent: %XX escapes and + are read as a form decoder reads them.
    void Feed(std::string_view _data) {
        for (char c : _data) {
            if (Over()) return;
            // m_escape is 1 after a '%' and 2 after its first hex digit.
            if (m_escape == 1 && HexValue(c) >= 0) {
                m_high4 = HexValue(c);
                m_escape = 2;
                continue;
            }
            if (m_escape == 2 && HexValue(c) >= 0) {
                m_escape = 0;
                Decoded(static_cast<char>(m_high4 * 16 + HexValue(c)));
                continue;
            }
            // An escape cut short by a non-hex byte is replayed as its literal bytes (the hex
            // digit in lowercase) before that byte is handled.
            FlushEscape();
            if (c == '%') {
                m_escape = 1;
                continue;
            }
            // '+' decodes to a space, as in form data.
            Decoded(c == '+' ? ' ' : c);
        }
    }
    // Flushes a pending escape, drops an unfinished UTF-8 sequence, and ends the last token as if
    // a gap followed it.
    void Finish() {
        FlushEscape();
        Utf8Broken();
        if (m_inToken) EndToken(true);
    }

private:
    void FlushEscape() {
        if (m_escape == 0) return;
        const int pending = m_escape;
        m_escape = 0;
        Decoded('%');
        if (pending == 2) Decoded("0123456789abcdef"[m_high4]);
    }

    // A digit shape takes priority. A shape with neither digits nor enough words feeds nothing, so
    // its count stays 0.
    void Decoded(char c) {
        if (m_shape.digits) return Digit(c);
        if (m_shape.words >= kMinWords) return Word(c);
    }

    // Digit items: windows of D digits of a run that goes on across at most two separators.
    void Digit(char c) {
        if (IsDigit(c)) {
            // A long gap clears the run only when the next digit arrives.
            if (m_gap > kMaxSeparators) m_tail.clear();
            m_gap = 0;
            m_tail += c;
            if (m_tail.size() > m_shape.digits) m_tail.erase(0, 1);
            if (m_tail.size() == m_shape.digits) m_seen.insert(m_tail);
        } else if (kSeparators.find(c) != std::string_view::npos) {
            // Separators before the first digit of a run are not counted.
            if (!m_tail.empty()) ++m_gap;
        } else {
            m_tail.clear();
            m_gap = 0;
        }
    }

    // Word items: a UTF-8 sequence is one letter; a byte that is not UTF-8 is a joiner.
    void Word(char c) {
        const auto b = static_cast<unsigned char>(c);
        if (m_utf8Need > 0) {
            if ((b & 0xC0) == 0x80) {
                m_utf8 += c;
                if (--m_utf8Need == 0) {
                    Letter(m_utf8, false);
                    m_utf8.clear();
                }
                return;
            }
            // A lead byte not followed by a continuation byte breaks the word, and the current
            // byte is then handled on its own.
            Utf8Broken();
        }
        if (b >= 0xC2 && b <= 0xF4) {
            m_utf8.assign(1, c);
            // Lead bytes from 0xF0 need three continuation bytes, from 0xE0 two, otherwise one.
            m_utf8Need = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
            return;
        }
        // ASCII letters are lowercased, so case never splits one candidate into two.
        if (std::isalpha(b)) return Letter(std::string(1, static_cast<char>(std::tolower(b))), false);
        // A digit joins the token but marks it, and EndToken then drops such a token and clears
        // the window.
        if (IsDigit(c)) return Letter(std::string(1, c), true);
        const bool gap = kWordGaps.find(c) != std::string_view::npos && b != 0;
        if (m_inToken) EndToken(gap);
        if (!gap) {
            m_window.clear();
            m_afterGap = false;
            return;
        }
        // Three gap bytes in a row split a sequence: "red, door" keeps one, "red , door" does not.
        if (++m_gapLength > kMaxSeparators) m_window.clear();
        m_afterGap = true;
    }
    void Utf8Broken() {
        if (m_utf8.empty()) return;
        m_utf8.clear();
        m_utf8Need = 0;
        if (m_inToken) EndToken(false);
        m_window.clear();
        m_afterGap = false;
    }
    void Letter(const std::string& letter, bool digit) {
        if (!m_inToken) {
            m_inToken = true;
            m_token.clear();
            m_tokenLetters = 0;
            m_tokenDigit = false;
            // A token may open a sequence only at the very start of the data or right after a gap
            // byte.
            m_tokenStartOk = m_afterGap || m_atStart;
        }
        m_atStart = false;
        m_token += letter;
        ++m_tokenLetters;
        m_tokenDigit = m_tokenDigit || digit;
    }
    // Keeps the token only when it has no digit, started cleanly and ended at a gap. For a
    // two-word shape of length 10, tokens of 4 and 5 letters total 4+5+1 and become the key of
    // both words, each followed by a space.
    void EndToken(bool endOk) {
        m_inToken = false;
        m_atStart = false;
        m_gapLength = 0;
        if (m_tokenDigit || !m_tokenStartOk || !endOk) {
            m_window.clear();
            return;
        }
        m_window.push_back({m_token, m_tokenLetters});
        // The window slides over the last words tokens, so every run of consecutive words is
        // tried.
        if (m_window.size() > m_shape.words) m_window.erase(m_window.begin());
        if (m_window.size() < m_shape.words) return;
        size_t total = m_shape.words - 1;
        for (const auto& w : m_window) total += w.second;
        if (total < m_low || total > m_high) return;
        std::string key;
        for (const auto& w : m_window) (key += w.first) += ' ';
        m_seen.insert(std::move(key));
    }

    const ItemShape& m_shape;
    size_t m_stopAfter;
    size_t m_low = 0, m_high = 0;
    // The distinct candidates so far; its size is the count.
    std::unordered_set<std::string> m_seen;
    int m_escape = 0, m_high4 = 0;
    // digits
    std::string m_tail;
    size_t m_gap = 0;
    // words
    std::string m_utf8;
    int m_utf8Need = 0;
    bool m_inToken = false, m_tokenDigit = false, m_tokenStartOk = false, m_afterGap = false, m_atStart = true;
    std::string m_token;
    size_t m_tokenLetters = 0, m_gapLength = 0;
    // Each kept token with its letter count, where a UTF-8 sequence counts as one letter.
    std::vector<std::pair<std::string, size_t>> m_window;
};

namespace {}  // namespace

// "12 34 56 78" gives 8 digits and no letters, so digits is 8. "red door" gives 7 letters and 2
// words, so words is 2 and length is 8. A digit ends a word, so "ab1cd" counts two words. An item
// that is neither kind keeps all zeros.
ItemShape ShapeOf(const std::string& _name, const std::u16string& _text) {
    ItemShape shape;
    shape.name = _name;
    unsigned digits = 0, letters = 0, words = 0;
    bool inWord = false;
    for (char16_t c : _text) {
        if (c >= u'0' && c <= u'9') ++digits;
        const bool letter = IsLetter16(c);
        if (letter) {
            ++letters;
            if (!inWord) ++words;
        }
        inWord = letter;
    }
    if (digits >= kMinDigits && digits >= letters) {
        shape.digits = digits;
    } else if (words >= kMinWords) {
        shape.words = words;
        shape.length = letters + words - 1;
    }
    return shape;
}

// Writes "digits words length name" per shape; newlines in a name become spaces, so each shape
// stays on one line.
std::string FormatShapes(const std::vector<ItemShape>& _shapes) {
    std::string out;
    for (const auto& shape : _shapes) {
        std::string name = shape.name;
        std::replace(name.begin(), name.end(), '\n', ' ');
        out += std::to_string(shape.digits) + " " + std::to_string(shape.words) + " " + std::to_string(shape.length) +
               " " + name + "\n";
    }
    return out;
}

// Each number must be at most 6 decimal digits followed by a space, and the name is the rest of
// the line (possibly empty). Blank lines are skipped, and the error names the line counted from 1.
std::vector<ItemShape> ParseShapes(const std::string& _text) {
    std::vector<ItemShape> shapes;
    std::istringstream lines(_text);
    std::string line;
    size_t number = 0;
    while (std::getline(lines, line)) {
        ++number;
        if (line.empty()) continue;
        ItemShape shape;
        size_t used = 0;
        const auto next = [&](unsigned& field) {
            const size_t space = line.find(' ', used);
            const std::string part = line.substr(used, space == std::string::npos ? std::string::npos : space - used);
            if (space == std::string::npos || part.empty() || part.size() > 6 ||
                part.find_first_not_of("0123456789") != std::string::npos)
                throw std::invalid_argument("item shape line " + std::to_string(number) + " cannot be read");
            field = static_cast<unsigned>(std::stoul(part));
            used = space + 1;
        };
        next(shape.digits);
        next(shape.words);
        next(shape.length);
        shape.name = line.substr(used);
        shapes.push_back(std::move(shape));
    }
    return shapes;
}

// The count stops growing at _stopAfter plus one, since Feed returns as soon as the counter is
// over.
size_t CountCandidates(std::string_view _data, const ItemShape& _shape, size_t _stopAfter) {
    CandidateCounter counter(_shape, _stopAfter);
    counter.Feed(_data);
    counter.Finish();
    return counter.Count();
}

FloodCheck::FloodCheck(const std::vector<ItemShape>& _shapes, size_t _threshold) : m_shapes(_shapes) {
    // A zero threshold leaves no counters, so Feed returns false and Finish returns nothing.
    if (_threshold == 0) return;
    for (const auto& shape : m_shapes)
        if (shape.digits || shape.words >= kMinWords)
            m_counters.push_back(std::make_unique<CandidateCounter>(shape, _threshold));
}
FloodCheck::~FloodCheck() = default;

// Returns false once a counter is over (later counters are not fed that piece) or when there are
// no counters; true means more data is worth feeding.
bool FloodCheck::Feed(std::string_view _data) {
    for (auto& counter : m_counters) {
        counter->Feed(_data);
        if (counter->Over()) return false;
    }
    return !m_counters.empty();
}

std::optional<std::string> FloodCheck::Finish() {
    for (size_t i = 0; i < m_counters.size(); ++i) {
        m_counters[i]->Finish();
        // The first counter over its threshold, in shape order, names the item.
        if (m_counters[i]->Over()) return m_counters[i]->Name();
    }
    return std::nullopt;
}

// The one-shot form, for data that is already whole.
std::optional<std::string> Flooded(std::string_view _data, const std::vector<ItemShape>& _shapes, size_t _threshold) {
    FloodCheck check(_shapes, _threshold);
    check.Feed(_data);
    return check.Finish();
}

}  // namespace book
