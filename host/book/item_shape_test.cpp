/*
 * Tests item_shape.h with gtest: ShapeOf against expected counts, the FormatShapes/ParseShapes
 * round trip, generated guess sets that must flood, exact threshold and separator cases,
 * FloodCheck fed in two pieces at every cut against the whole count, and generated or on-disk
 * traffic that must never flood. The helper functions build the data; every flood check runs
 * against kShapes and kThreshold.
 */
#include "host/book/item_shape.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace {

using book::ItemShape;

// Used both as the flood threshold and to size lists one past it (kThreshold + 1), so a list
// floods by exactly one candidate.
constexpr size_t kThreshold = 400;  // the service's default

TEST(ItemShape, FromTheText) {
    struct Case {
        const char* name;
        std::u16string text;
        unsigned digits, words, length;
    } const cases[] = {
        {"phone", u"555-0134", 7, 0, 0},
        {"card", u"4111 1111 1111 1111", 16, 0, 0},
        {"phone with letters", u"tel. +1 (555) 010-2345", 11, 0, 0},
        {"name", u"Maria Lopez", 0, 2, 11},
        {"name in another script", u"\u041c\u0430\u0440\u0438\u044f \u041b\u043e\u043f\u0435\u0441", 0, 2, 11},
        {"address: more letters than digits", u"12 Oak Street", 0, 2, 10},
        {"short number", u"123", 0, 0, 0},
        {"one word", u"Lopez", 0, 0, 0},
    };
    // Example "12 Oak Street": only 2 digits, below 4, so it is no digit item; "12" holds a digit
    // and is no word, which leaves 2 words of 3 + 1 + 6 = 10 letters and spaces.
    for (const auto& c : cases) {
        const ItemShape shape = book::ShapeOf(c.name, c.text);
        EXPECT_EQ(shape.digits, c.digits) << c.name;
        EXPECT_EQ(shape.words, c.words) << c.name;
        EXPECT_EQ(shape.length, c.length) << c.name;
    }
}

TEST(ItemShape, FormatAndParse) {
    const std::vector<ItemShape> shapes = {{"Phone", 7, 0, 0}, {"Name with spaces", 0, 2, 11}};
    EXPECT_EQ(book::ParseShapes(book::FormatShapes(shapes)), shapes);
    // Each line is bad in one way: a missing field so the name lands where a number belongs, a
    // count that is not a number, no name, a negative count, and a count too large to be accepted.
    for (const char* bad : {"7 0 Phone\n", "x 0 0 Phone\n", "7 0 0\n", "-1 0 0 P\n", "9999999 0 0 P\n"})
        EXPECT_THROW(book::ParseShapes(bad), std::invalid_argument) << bad;
}

// Every 7-digit number once, as overlapping windows of one digit string (the attack's packing).
std::string PackedDigits(size_t count, uint32_t seed) {
    // A fixed seed keeps the data the same on every run. count + 6 digits hold exactly count
    // overlapping 7-digit windows, starting at 0 through count - 1.
    std::mt19937 random(seed);
    std::string digits;
    for (size_t i = 0; i < count + 6; ++i) digits += static_cast<char>('0' + random() % 10);
    return digits;
}

std::string SevenDigitList(size_t count, const char* separator) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i) out += separator;
        // Steps of 7 from 5550000 stay at 7 digits and distinct: for 401 numbers the last is
        // 5552800. A separator that a match does not skip keeps each number a run of its own.
        out += std::to_string(5550000 + i * 7);
    }
    return out;
}

std::string NameList(size_t count) {
    static const char* first[] = {"Maria", "James", "Linda", "Robert", "Susan",
                                  "David", "Karen", "Peter", "Nancy",  "Brian"};
    static const char* last[] = {
        "Lopez",  "Smith",  "Jones",  "Brown",   "Garcia",   "Miller",   "Davis",   "Wilson", "Moore",    "Taylor",
        "Clark",  "Lewis",  "Walker", "Hall",    "Young",    "Allen",    "King",    "Wright", "Scott",    "Green",
        "Baker",  "Adams",  "Nelson", "Hill",    "Campbell", "Mitchell", "Roberts", "Carter", "Phillips", "Evans",
        "Turner", "Torres", "Parker", "Collins", "Edwards",  "Stewart",  "Flores",  "Morris", "Nguyen",   "Murphy",
        "Rivera", "Cook",   "Rogers", "Morgan",  "Peterson", "Cooper",   "Reed",    "Bailey", "Bell",     "Gomez"};
    std::string out;
    // 10 first names times 50 last names give 500 distinct pairs before any repeats, so 401
    // entries never repeat a pair.
    for (size_t i = 0; i < count; ++i) out += std::string(first[i % 10]) + " " + last[(i / 10) % 50] + ",";
    return out;
}

// A JSON API body as large as a typical response: records with 8-digit IDs, ISO times, prices.
std::string JsonWithIds(size_t records) {
    // Each 8-digit ID is one run with two 7-digit windows, so 150 records give at most 300 ID
    // candidates for the 7-digit item, below 400.
    std::ostringstream out;
    out << "{\"items\":[";
    for (size_t i = 0; i < records; ++i)
        out << (i ? "," : "") << "{\"id\":" << 48213377 + i * 13 << ",\"created\":\"2026-12-" << 10 + i % 3
            << "T10:" << 10 + i % 50 << ":00Z\",\"price\":" << 12 + i % 40 << ".99,\"qty\":" << 1 + i % 5
            << ",\"sku\":\"AB-" << 1000 + i % 90 << "\"}";
    out << "]}";
    return out.str();
}

// A 16-digit card number among millisecond timestamps of one session (a checkout's telemetry).
std::string CardAmongTimestamps() {
    // Each 13-digit timestamp is too short for a 16-digit window, so the card is the only 16-digit
    // candidate. For the 7-digit item each run gives 7 windows: 40 × 7 = 280, plus 10 from the
    // card's 16-digit run, 290 at most.
    std::ostringstream out;
    out << "{\"card\":\"4111 1111 1111 1111\",\"events\":[";
    for (int i = 0; i < 40; ++i)
        out << (i ? "," : "") << "{\"t\":" << 1765667553000LL + i * 1375 << ",\"k\":" << i << "}";
    out << "]}";
    return out.str();
}

// Ten search results as a page posts them back (titles, snippets, addresses and phone numbers).
std::string SearchResults() {
    std::ostringstream out;
    const char* snippets[] = {
        "Family owned bakery serving fresh bread, cakes and pastries since 1987. Open daily from seven.",
        "Compare prices on running shoes from the top brands and find the best deal near you today.",
        "The city library offers free courses for children and adults, with new classes every month.",
        "Read our review of the new electric bike: range, comfort and how it handles steep hills.",
        "Book a table online at the harbour restaurant and enjoy seafood with a view of the bay.",
    };
    // i % 5 repeats each snippet twice, and repeated word sequences count once, so ten results add
    // only five snippets' worth of candidates.
    for (int i = 0; i < 10; ++i)
        out << "title=Result+" << i << "+Main+Street+Shop&url=https%3A%2F%2Fshop" << i << ".example%2Fpage%3Fid%3D"
            << 1000 + i << "&snippet=" << snippets[i % 5] << "&phone=%28555%29+01" << i << "-23" << 40 + i << "&";
    return out.str();
}

std::string FileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Binary mode keeps the bytes as stored, with no line-ending translation.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Flooded returns the first flooding item in this order, which the expected names in the flood
// tests rely on. "Surname" is a one-word shape built by hand, not by ShapeOf.
const std::vector<ItemShape> kShapes = {
    {"Phone", 7, 0, 0}, {"Card", 16, 0, 0}, {"Name", 0, 2, 11}, {"Surname", 0, 1, 5}};

TEST(Flood, CandidateSetsAreFloods) {
    struct Case {
        const char* name;
        std::string data;
        const char* item;
    } const cases[] = {
        {"overlapping windows of one digit string", PackedDigits(5000, 1), "Phone"},
        {"comma-separated numbers", SevenDigitList(kThreshold + 1, ","), "Phone"},
        {"numbers in a form, escaped", "q=" + SevenDigitList(kThreshold + 1, "%2C"), "Phone"},
        {"numbers written with separators", SevenDigitList(kThreshold + 1, ";").insert(0, "555-12-34;"), "Phone"},
        {"two-word names", NameList(kThreshold + 1), "Name"},
    };
    // Each case holds more than kThreshold distinct candidates of one item; checking the name also
    // shows that no earlier item in kShapes flooded first.
    for (const auto& c : cases) {
        const auto flooded = book::Flooded(c.data, kShapes, kThreshold);
        ASSERT_TRUE(flooded) << c.name;
        EXPECT_EQ(*flooded, c.item) << c.name;
    }
}

TEST(Flood, TheThresholdIsExact) {
    const ItemShape phone{"Phone", 7, 0, 0};
    EXPECT_EQ(book::CountCandidates(SevenDigitList(kThreshold, ","), phone, 10000), kThreshold);
    EXPECT_FALSE(book::Flooded(SevenDigitList(kThreshold, ","), {phone}, kThreshold));
    EXPECT_TRUE(book::Flooded(SevenDigitList(kThreshold + 1, ","), {phone}, kThreshold));
    // The same candidate many times is one candidate; a threshold of 0 turns the rule off.
    EXPECT_EQ(book::CountCandidates(std::string(2000, '5'), phone, 10000), 1u);
    EXPECT_FALSE(book::Flooded(PackedDigits(5000, 2), {phone}, 0));
    // Separators a match skips join digits; others do not.
    EXPECT_EQ(book::CountCandidates("555-01 34", phone, 100), 1u);
    // ") " is two characters, the most a run may skip, so 555 joins 0134.
    EXPECT_EQ(book::CountCandidates("(555) 013-4", phone, 100), 1u);
    // A comma is no skipped separator: runs of 3 and 4 digits hold no 7-digit window.
    EXPECT_EQ(book::CountCandidates("555,0134", phone, 100), 0u);
    // " - - " is five characters, more than two, so the run breaks.
    EXPECT_EQ(book::CountCandidates("555 - - 0134", phone, 100), 0u);
}

TEST(Flood, DataFedInPiecesCountsAsWhole) {
    // Escapes, digit runs, separators and UTF-8 letters cut at every place.
    const std::string data =
        "ids=555-01%2034,5550135 Mar\xc3\xad"
        "a L\xc3\xb3pez, Ann Smith;q=%41nn+Smith%";
    for (const auto& shape : kShapes) {
        const size_t whole = book::CountCandidates(data, shape, 100);
        // Cutting at every byte splits the escapes, the trailing lone "%" and each two-byte UTF-8
        // letter. The threshold whole - 1 floods only if the pieces count all whole candidates.
        // When whole is 0 the threshold is 0, the rule is off, and Finish must return nothing.
        for (size_t cut = 0; cut <= data.size(); ++cut) {
            book::FloodCheck check({shape}, whole - (whole ? 1 : 0));
            check.Feed(std::string_view(data).substr(0, cut));
            check.Feed(std::string_view(data).substr(cut));
            EXPECT_EQ(check.Finish().has_value(), whole > 0) << shape.name << " cut at " << cut;
        }
    }
    EXPECT_EQ(book::CountCandidates(data, kShapes[0], 100), 2u);  // 5550134 (escape and separators), 5550135
    EXPECT_EQ(book::CountCandidates(data, kShapes[2], 100), 3u);  // "maría lópez", "lópez ann", "ann smith"
}

TEST(Flood, RealisticTrafficNeverFloods) {
    struct Case {
        std::string name;
        std::string data;
    };
    std::vector<Case> cases = {
        {"JSON API body with many IDs", JsonWithIds(150)},
        {"card number among timestamps", CardAmongTimestamps()},
        {"search results posted back", SearchResults()},
        {"base64 upload",
         [] {
             std::mt19937 random(7);
             const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
             std::string data;
             // 256 Ki characters of the base64 alphabet. Runs touching digits, "+" or "/" are no
             // words, and the 7-digit and 16-digit items need that many digits in one run.
             for (int i = 0; i < 256 * 1024; ++i) data += alphabet[random() % 64];
             return data;
         }()},
        {"binary upload",
         [] {
             std::mt19937 random(11);
             // 8 MiB of random bytes, most of which are not UTF-8 letters, so few runs qualify as
             // words.
             std::string data(8 << 20, '\0');
             for (auto& c : data) c = static_cast<char>(random());
             return data;
         }()},
    };
    // The project's realistic request files.
    const std::filesystem::path requests = std::filesystem::path(VX_SOURCE_DIR) / "host/sfhost/requests";
    for (const auto& entry : std::filesystem::directory_iterator(requests))
        cases.push_back({entry.path().filename().string(), FileText(entry.path())});
    // The five built-in cases plus at least four request files must be read, so an empty folder
    // fails instead of passing with nothing checked.
    ASSERT_GT(cases.size(), 8u);
    for (const auto& c : cases) {
        const auto flooded = book::Flooded(c.data, kShapes, kThreshold);
        EXPECT_FALSE(flooded) << c.name << " floods " << flooded.value_or("");
    }
}

}  // namespace
