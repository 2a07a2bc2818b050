/*
 * Reads the block book's records from a start time, groups them into UTC days and prints them as
 * text or as one JSON object. ShowActivity parses the options first, with ParseSince turning
 * --since into epoch seconds. It then lists the book and fills one Day per date; Day::Probing
 * picks the clients worth naming. Json quotes every string field of the JSON output, and Utc
 * formats each timestamp.
 */
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <set>

#include "host/book/block_book.h"
#include "host/sfhost/activity.h"

namespace host {

namespace {

// These values match sfhost's kBadUsage and kFailed exit codes, so the caller can pass the result
// on as the exit code.
constexpr int kBadUsage = 2, kFailed = 4;

// A day's counts; a client with more than one block or flood in a day, or any flood, is probing.
struct Day {
    // Count of records per answer name, keyed by the text that AnswerName gives.
    std::map<std::string, size_t> answers;
    // Both blocks and floods are counted here, so a flooding client is always a key.
    std::map<std::string, size_t> blocksByClient;
    // Clients with at least one flood that day; for example, one block and one flood gives a count
    // of 2 and makes the client probing anyway.
    std::set<std::string> flooding;
    // Goes through blocksByClient in key order, so the clients come out sorted.
    std::vector<std::string> Probing() const {
        std::vector<std::string> clients;
        for (const auto& [client, blocks] : blocksByClient)
            if (blocks > 1 || flooding.count(client)) clients.push_back(client);
        return clients;
    }
};

// Converts epoch seconds to UTC with gmtime_r. The result must fit in 32 bytes, which each format
// used here does, for example "2024-05-01T09:30:00Z".
std::string Utc(int64_t time, const char* format) {
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, format, &tm);
    return text;
}

std::string Json(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            (out += '\\') += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// "2026-12-13" (UTC midnight), "7d", "12h", "30m"; false when it is neither.
bool ParseSince(const std::string& text, int64_t now, int64_t& since) {
    // A full date match must consume the whole string, and timegm reads it as UTC.
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%Y-%m-%d", &tm);
    if (end && *end == 0) {
        since = static_cast<int64_t>(timegm(&tm));
        return true;
    }
    // Allows 1 to 7 digits followed by exactly one non-digit. That keeps stoll and n * seconds far
    // from overflow, and rejects "d", "7", and "1.5h".
    if (text.size() < 2 || text.find_first_not_of("0123456789") != text.size() - 1 || text.size() > 8) return false;
    const int64_t n = std::stoll(text.substr(0, text.size() - 1));
    const char unit = text.back();
    const int64_t seconds = unit == 'd' ? 86400 : unit == 'h' ? 3600 : unit == 'm' ? 60 : 0;
    if (!seconds) return false;
    // For example, "7d" gives n 7 and seconds 86400, so since = now - 604800. A unit other than d,
    // h or m was rejected just above.
    since = now - n * seconds;
    return true;
}

}  // namespace

int ShowActivity(const std::string& _book, const std::vector<std::string>& _args, std::string& _error) {
    bool json = false;
    int64_t since = 0;
    // A --since given last, with no value after it, reaches the error branch. A repeated --since
    // overwrites the earlier one.
    for (size_t i = 0; i < _args.size(); ++i) {
        if (_args[i] == "--json") {
            json = true;
        } else if (_args[i] == "--since" && i + 1 < _args.size()) {
            if (!ParseSince(_args[++i], book::NowSeconds(), since)) {
                _error = "activity: --since takes a date (2026-12-13) or a time back (7d, 12h, 30m)";
                return kBadUsage;
            }
        } else {
            _error = "activity: unknown option or missing value: " + _args[i];
            return kBadUsage;
        }
    }
    // Options are checked before the book path, so a bad option is reported even when no book is
    // named.
    if (_book.empty()) {
        _error = "activity: which book? (give --config <file> of the running service)";
        return kBadUsage;
    }
    struct stat info {};
    // Any lstat failure is treated as a book that does not exist yet. It gives an empty result and
    // exit 0, not an error.
    if (lstat(_book.c_str(), &info) != 0) {
        // A service that never blocked anything has no book yet.
        if (json)
            std::printf("{\"records\":[],\"days\":[]}\n");
        else
            std::printf("no activity: the block book %s does not exist yet\n", _book.c_str());
        return 0;
    }
    std::vector<book::Entry> entries;
    try {
        book::BlockBook book(_book, {});
        entries = book.List(since);
    } catch (const book::BookError& e) {
        _error = std::string("activity: ") + e.what();
        return kFailed;
    }

    // The map is keyed by "YYYY-MM-DD" strings, which sort in date order, so days print from
    // oldest to newest.
    std::map<std::string, Day> days;
    for (const auto& entry : entries) {
        Day& day = days[Utc(entry.time, "%Y-%m-%d")];
        const std::string answer = book::AnswerName(entry.answer);
        ++day.answers[answer];
        // Only block and flood records count towards probing; hold and lockout records are only
        // counted in answers.
        if (entry.answer == book::Answer::kBlock || entry.answer == book::Answer::kFlood)
            ++day.blocksByClient[entry.client];
        if (entry.answer == book::Answer::kFlood) day.flooding.insert(entry.client);
    }

    if (json) {
        std::printf("{\"records\":[");
        for (size_t i = 0; i < entries.size(); ++i) {
            const auto& e = entries[i];
            std::printf(
                "%s{\"time\":%s,\"client\":%s,\"site\":%s,\"domain\":%s,\"item\":%s,\"method\":%s,\"answer\":%s}",
                i ? "," : "", Json(Utc(e.time, "%Y-%m-%dT%H:%M:%SZ")).c_str(), Json(e.client).c_str(),
                Json(e.site).c_str(), Json(e.domain).c_str(), Json(e.item).c_str(), Json(e.method).c_str(),
                Json(book::AnswerName(e.answer)).c_str());
        }
        std::printf("],\"days\":[");
        bool first = true;
        for (const auto& [date, day] : days) {
            std::printf("%s{\"day\":%s", first ? "" : ",", Json(date).c_str());
            // The JSON always has these four counts for every day, with 0 for answers that did not
            // occur, so readers can rely on the keys.
            for (const char* answer : {"block", "flood", "hold", "lockout"}) {
                const auto it = day.answers.find(answer);
                std::printf(",\"%s\":%zu", answer, it == day.answers.end() ? size_t{0} : it->second);
            }
            std::printf(",\"probing\":[");
            const auto probing = day.Probing();
            for (size_t i = 0; i < probing.size(); ++i) std::printf("%s%s", i ? "," : "", Json(probing[i]).c_str());
            std::printf("]}");
            first = false;
        }
        std::printf("]}\n");
        return 0;
    }
    if (entries.empty()) std::printf("no activity in the block book\n");
    // One line per record. The answer and client are padded into columns, and " item <name>" is
    // added only when the record names an item.
    for (const auto& e : entries)
        std::printf("%s  %-8s %-15s %s (%s) %s%s%s\n", Utc(e.time, "%Y-%m-%d %H:%M:%S").c_str(),
                    book::AnswerName(e.answer), e.client.c_str(), e.site.c_str(), e.domain.c_str(), e.method.c_str(),
                    e.item.empty() ? "" : " item ", e.item.c_str());
    // The text summary lists only the answers that occurred that day, in alphabetical order of
    // their names.
    for (const auto& [date, day] : days) {
        std::printf("%s:", date.c_str());
        for (const auto& [answer, count] : day.answers) std::printf(" %zu %s", count, answer.c_str());
        const auto probing = day.Probing();
        if (!probing.empty()) {
            std::printf("; probing:");
            for (const auto& client : probing) std::printf(" %s", client.c_str());
        }
        std::printf("\n");
    }
    return 0;
}

}  // namespace host
