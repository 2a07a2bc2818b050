#include "host/book/item_shape.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

namespace book {

namespace {

constexpr unsigned kMinDigits = 4;
constexpr std::string_view kSeparators = " -./()";
constexpr size_t kMaxSeparators = 2;
// Characters that join a word to what follows as one token (paths, identifiers, base64): a
// letter run touching one is not a word.
constexpr std::string_view kJoiners = "_/\\@#$%^*~`";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// A letter of any script: ASCII letters and every byte of a UTF-8 sequence.
bool IsLetterByte(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || (static_cast<unsigned char>(c) & 0x80);
}
bool IsLetter16(char16_t c) { return (c < 0x80 && std::isalpha(static_cast<int>(c))) || c >= 0xC0; }

int HexValue(char c) {
    if (IsDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The data as a form or query decoder reads it: %XX as its byte, + as a space.
std::string Unescaped(std::string_view data) {
    std::string out;
    out.reserve(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '%' && i + 2 < data.size() && HexValue(data[i + 1]) >= 0 && HexValue(data[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(data[i + 1]) * 16 + HexValue(data[i + 2]));
            i += 2;
        } else {
            out += data[i] == '+' ? ' ' : data[i];
        }
    }
    return out;
}

size_t CountDigitWindows(std::string_view data, unsigned digits, size_t stopAfter) {
    std::unordered_set<std::string> seen;
    std::string run;
    const auto flush = [&] {
        for (size_t i = 0; i + digits <= run.size() && seen.size() <= stopAfter; ++i)
            seen.insert(run.substr(i, digits));
        run.clear();
    };
    for (size_t i = 0; i < data.size() && seen.size() <= stopAfter; ++i) {
        if (IsDigit(data[i])) {
            run += data[i];
            continue;
        }
        if (run.empty()) continue;
        // Separators between two digits keep the run going, as a match would skip them.
        size_t gap = 0;
        while (i + gap < data.size() && gap <= kMaxSeparators &&
               kSeparators.find(data[i + gap]) != std::string_view::npos)
            ++gap;
        if (gap > 0 && gap <= kMaxSeparators && i + gap < data.size() && IsDigit(data[i + gap])) {
            i += gap - 1;
            continue;
        }
        flush();
    }
    flush();
    return seen.size();
}

size_t CodePoints(std::string_view word) {
    return static_cast<size_t>(
        std::count_if(word.begin(), word.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

size_t CountWordSequences(std::string_view data, unsigned words, unsigned length, size_t stopAfter) {
    const size_t tolerance = std::max<size_t>(2, length / 4);
    const size_t low = length > tolerance ? length - tolerance : 0, high = length + tolerance;
    std::unordered_set<std::string> seen;
    std::vector<std::string> window;  // the last words of one sequence, lower case
    size_t i = 0;
    while (i < data.size() && seen.size() <= stopAfter) {
        const char c = data[i];
        if (!IsLetterByte(c) && !IsDigit(c)) {
            // Words of one sequence are apart by at most two characters, none a joiner.
            size_t end = i;
            bool joined = false;
            for (; end < data.size() && !IsLetterByte(data[end]) && !IsDigit(data[end]); ++end)
                joined = joined || kJoiners.find(data[end]) != std::string_view::npos;
            if (joined || end - i > kMaxSeparators) window.clear();
            i = end;
            continue;
        }
        // A run of letters and digits; one holding a digit or touching a joiner (an identifier,
        // base64) is not a word.
        const size_t start = i;
        std::string word;
        bool digit = false;
        for (; i < data.size() && (IsLetterByte(data[i]) || IsDigit(data[i])); ++i) {
            digit = digit || IsDigit(data[i]);
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(data[i])));
        }
        const auto joiner = [&](size_t at) { return kJoiners.find(data[at]) != std::string_view::npos; };
        if (digit || (start > 0 && joiner(start - 1)) || (i < data.size() && joiner(i))) {
            window.clear();
            continue;
        }
        window.push_back(std::move(word));
        if (window.size() > words) window.erase(window.begin());
        if (window.size() < words) continue;
        size_t total = words - 1;
        for (const auto& w : window) total += CodePoints(w);
        if (total < low || total > high) continue;
        std::string key;
        for (const auto& w : window) (key += w) += ' ';
        seen.insert(std::move(key));
    }
    return seen.size();
}

}  // namespace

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
    } else if (words > 0) {
        shape.words = words;
        shape.length = letters + words - 1;
    }
    return shape;
}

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

size_t CountCandidates(std::string_view _data, const ItemShape& _shape, size_t _stopAfter) {
    const std::string data = Unescaped(_data);
    if (_shape.digits) return CountDigitWindows(data, _shape.digits, _stopAfter);
    if (_shape.words) return CountWordSequences(data, _shape.words, _shape.length, _stopAfter);
    return 0;
}

std::optional<std::string> Flooded(std::string_view _data, const std::vector<ItemShape>& _shapes, size_t _threshold) {
    if (_threshold == 0 || _shapes.empty()) return std::nullopt;
    const std::string data = Unescaped(_data);
    for (const auto& shape : _shapes) {
        size_t count = 0;
        if (shape.digits)
            count = CountDigitWindows(data, shape.digits, _threshold);
        else if (shape.words)
            count = CountWordSequences(data, shape.words, shape.length, _threshold);
        if (count > _threshold) return shape.name;
    }
    return std::nullopt;
}

}  // namespace book
