// The privacy texts the configuration benchmarks work on: 100 texts of 5 to 40 UTF-16 units
// made of names, phone and card numbers and addresses in several scripts, the same on every run.
#pragma once

#include <random>
#include <string>
#include <vector>

namespace vxbench {

// Pieces of names, phone numbers and addresses in several scripts.
inline const std::vector<std::u16string> kPieces = {
    u"Tanaka",
    u"Smith",
    u"M\u00FCller",
    u"\u0141\u00F3d\u017A",
    u"03-1234-5678",
    u"+44 20 7946 0958",
    u"4111 1111 1111 1111",
    u"\u6771\u4EAC\u90FD",
    u"\u5C71\u7530\u592A\u90CE",
    u"\u5317\u4EAC\u5E02",
    u"\u53F0\u5317",
    u"\uC11C\uC6B8",
    u"\uAE40\uCCA0\uC218",
    u"\u041C\u043E\u0441\u043A\u0432\u0430",
    u"\u0391\u03B8\u03AE\u03BD\u03B1",
    u"\u05E9\u05DC\u05D5\u05DD",
    u"\u0645\u0631\u062D\u0628\u0627",
    u"\u30BF\u30CA\u30AB",
    u"Rue de la Paix 12",
    u"\u00C7a\u011Flar",
};

// 100 texts of 5 to 40 UTF-16 units, the same on every run.
inline std::vector<std::u16string> PrivacyTexts() {
    std::mt19937 rng(20260302);
    std::uniform_int_distribution<size_t> length(5, 40);
    std::uniform_int_distribution<size_t> piece(0, kPieces.size() - 1);
    std::vector<std::u16string> texts;
    while (texts.size() < 100) {
        const size_t want = length(rng);
        std::u16string text;
        while (text.size() < want) {
            if (!text.empty()) text += u' ';
            text += kPieces[piece(rng)];
        }
        text.resize(want);
        texts.push_back(text);
    }
    return texts;
}

inline const std::vector<std::u16string>& Texts() {
    static const std::vector<std::u16string> texts = PrivacyTexts();
    return texts;
}

}  // namespace vxbench
