// Keyword scanner throughput: our reference and production engines against Hyperscan and a
// per-key memmem baseline, on 200 privacy keys (100 items as US-ASCII and UTF-16LE) and four
// generated texts. One run prints the Google Benchmark table and then a summary with MB/s,
// ns per 2 KB request and each engine's time relative to Hyperscan's. Before timing, every
// engine's match set is checked against the reference engine's.
// The row "variants" is the production engine with every spelling variant on, as a scan does
// it: the exact scan, then the canonical text built and scanned for the 100 canonical keys; the
// summary gives its time against the exact production scan and both key tables' sizes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#ifdef VX_HAVE_HYPERSCAN
#include <hs/hs.h>
#endif

#include "framework/service/Common/Interfaces/SrvFrwk_MatchVariants.h"
#include "framework/service/layer/providers/orvexdal/PrivacyVariantText.h"
#include "framework/service/layer/providers/orvexdal/scanner/ScannerTestSupport.h"
#include "framework/service/layer/providers/orvexdal/scanner/VxcfEngine.h"

namespace {

using scantest::Record;

// ---------------------------------------------------------------- data

const char* const kFirst[] = {"Margaret", "Jonathan", "Aiko",  "Rafael", "Ingrid",  "Tobias", "Priya",
                              "Dmitri",   "Eleanor",  "Kwame", "Lucia",  "Hendrik", "Sofia",  "Mateo",
                              "Yuki",     "Oliver",   "Amara", "Bjorn",  "Chloe",   "Desmond"};
// Surnames may contain a space, which Name keeps and Email strips.
const char* const kLast[] = {"Okonkwo",     "Fairbanks", "Tanaka",    "Villalobos", "Lindqvist", "Brenner",
                             "Raghunathan", "Volkov",    "Whitcombe", "Mensah",     "Ferreira",  "Van Dijk",
                             "Castellano",  "Ortega",    "Nakamura",  "Pemberton",  "Adeyemi",   "Halvorsen"};
const char* const kStreets[] = {"Maple Street", "Oak Avenue",      "Harbor View Road", "Cedar Lane", "Willow Court",
                                "Elm Terrace",  "Birchwood Drive", "Lakeshore Blvd",   "Kingsway",   "Juniper Way"};
const char* const kCities[] = {"Springfield", "Riverton", "Ashford", "Bellmont", "Carrow", "Dunmore"};
const char* const kDomains[] = {"example.org", "mailbox.net", "inbox.example.com", "post.example"};

// Everything the benchmark scans, built once by MakeData; key ids are 0-99 for the ASCII keys and
// 100-199 for their UTF-16LE forms.
struct Data {
    std::vector<std::string> items;     // the 100 private texts, ASCII
    std::vector<scantest::Key> keys;    // 200 keys: ASCII then UTF-16LE
    std::string ascii;                  // text 1
    std::string utf16;                  // text 2
    std::vector<std::string> requests;  // text 3
    std::string adversarial;            // text 4
};

// Widens ASCII to UTF-16LE by following each byte with a zero byte, so "Bo" becomes 'B', 0, 'o',
// 0. The result is only correct for 7-bit input, which is all MakeData gives it.
std::string Utf16(const std::string& _ascii) {
    std::string out;
    out.reserve(_ascii.size() * 2);
    for (char c : _ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// Deterministic text source: one mt19937 seeded in the constructor feeds every pick, so a given
// seed always yields the same items and texts.
class Generator {
public:
    explicit Generator(uint32_t _seed) : m_rng(_seed) {}

    // Returns a uniform value in [0, _n - 1]; callers pass _n of at least 1.
    size_t Pick(size_t _n) { return std::uniform_int_distribution<size_t>(0, _n - 1)(m_rng); }
    // Picks one element of a built-in array, taking the count from the array type.
    template <class T, size_t N>
    const char* Of(T (&_a)[N]) {
        return _a[Pick(N)];
    }
    std::string Digits(size_t _n) {
        std::string s;
        for (size_t i = 0; i < _n; ++i) s += char('0' + Pick(10));
        return s;
    }

    std::string Name() { return std::string(Of(kFirst)) + " " + Of(kLast); }
    std::string Phone() {
        switch (Pick(3)) {
            case 0: return "555-" + Digits(3) + "-" + Digits(4);
            case 1: return "(555) " + Digits(3) + "-" + Digits(4);
            default: return "+1 555 " + Digits(3) + " " + Digits(4);
        }
    }
    // One separator serves all four groups, so a card is 19 bytes such as "4111 2345 6789 0123" or
    // "4111-2345-6789-0123".
    std::string Card() {
        const char* bins[] = {"4111", "4929", "5500", "3714"};
        const char* sep = Pick(2) ? " " : "-";
        return std::string(Of(bins)) + sep + Digits(4) + sep + Digits(4) + sep + Digits(4);
    }
    // Cut to 35 bytes so no key exceeds that length (70 in UTF-16LE).
    std::string Address() {
        std::string a = std::to_string(10 + Pick(9990)) + " " + Of(kStreets) + ", " + Of(kCities);
        return a.substr(0, 35);
    }
    // Lowercased, with spaces removed from the surname, then cut to 35 bytes like addresses.
    std::string Email() {
        std::string first = Of(kFirst), last = Of(kLast);
        std::transform(first.begin(), first.end(), first.begin(), ::tolower);
        std::transform(last.begin(), last.end(), last.begin(), ::tolower);
        last.erase(std::remove(last.begin(), last.end(), ' '), last.end());
        std::string e = first + "." + last + "@" + Of(kDomains);
        return e.substr(0, 35);
    }
    // Random values of the same five shapes as the private items, so the texts hold many
    // near-matches.
    std::string LookAlike() {
        switch (Pick(5)) {
            case 0: return Name();
            case 1: return Phone();
            case 2: return Card();
            case 3: return Address();
            default: return Email();
        }
    }

    // One fragment of web traffic: an HTML form row, a JSON record or a form-encoded body.
    std::string Fragment() {
        const char* fields[] = {"name", "phone", "card", "address", "email", "comment", "city"};
        std::string v = LookAlike(), f = Of(fields);
        switch (Pick(4)) {
            case 0:
                return "<div class=\"row\"><label for=\"" + f + "\">" + f + "</label><input type=\"text\" name=\"" + f +
                       "\" value=\"" + v + "\"/></div>\n";
            case 1:
                return "{\"" + f + "\": \"" + v + "\", \"id\": " + Digits(6) +
                       ", \"verified\": " + (Pick(2) ? "true" : "false") + "},\n";
            // Form encoding turns spaces into '+', so a name value here differs from its spaced
            // key.
            case 2: {
                std::string enc = v;
                std::replace(enc.begin(), enc.end(), ' ', '+');
                return f + "=" + enc + "&session=" + Digits(12) + "&";
            }
            default:
                return "<p>Dear customer, your order " + Digits(8) + " ships to " + v +
                       ". Questions? Reply to this message.</p>\n";
        }
    }

    // About _size bytes of fragments with one of _plant planted every ~_every bytes.
    std::string Text(size_t _size, size_t _every, const std::vector<std::string>& _plant) {
        std::string t;
        t.reserve(_size + 512);
        // The first plant falls between _every/2 and 3*_every/2 bytes in. Each later gap is drawn
        // from the same range, averaging about _every: at 40 KiB over 4 MiB that is roughly 100
        // plants.
        size_t next = _every / 2 + Pick(_every);
        while (t.size() < _size) {
            if (t.size() >= next && !_plant.empty()) {
                t += "value=\"" + _plant[Pick(_plant.size())] + "\" ";
                next = t.size() + _every / 2 + Pick(_every);
            }
            t += Fragment();
        }
        // Fragments overshoot _size, so the text is cut back to exactly _size bytes; the cut may
        // split the last fragment.
        t.resize(_size);
        return t;
    }

private:
    std::mt19937 m_rng;
};

// Builds 100 distinct items in the repeating order name, phone, card, address, email, then the 200
// keys and the four texts.
Data MakeData() {
    Data d;
    Generator g(20240611);
    while (d.items.size() < 100) {
        std::string item;
        switch (d.items.size() % 5) {
            // The first item is fixed to a 5-byte name, giving the key set a short key (10 bytes
            // in UTF-16LE).
            case 0: item = d.items.size() == 0 ? "Bo Li" : g.Name(); break;
            case 1: item = g.Phone(); break;
            case 2: item = g.Card(); break;
            case 3: item = g.Address(); break;
            default: item = g.Email(); break;
        }
        // Duplicates are dropped and regenerated, so the loop runs until 100 distinct items exist.
        if (std::find(d.items.begin(), d.items.end(), item) == d.items.end()) d.items.push_back(item);
    }
    for (uint32_t i = 0; i < d.items.size(); ++i) d.keys.push_back({i, d.items[i]});
    for (uint32_t i = 0; i < d.items.size(); ++i) d.keys.push_back({100 + i, Utf16(d.items[i])});

    constexpr size_t kTextBytes = 4 << 20;
    d.ascii = g.Text(kTextBytes, 40 << 10, d.items);
    // Generated as 2 MiB of ASCII, then widened to 4 MiB, so plants land about every 40 KiB of
    // UTF-16 bytes, as in the ASCII text.
    d.utf16 = Utf16(g.Text(kTextBytes / 2, 20 << 10, d.items));
    for (int r = 0; r < 1024; ++r) {
        // Request bodies get no plants from Text (empty list); every fourth of the 1024 bodies,
        // 256 in all, instead gets one item inserted at a random position, which may split a
        // fragment.
        std::string body = g.Text(1500, 1 << 20, {});
        if (r % 4 == 0) body.insert(g.Pick(body.size()), "&v=" + d.items[g.Pick(d.items.size())] + "&");
        // Content-Length is computed after the insertion, so it matches the body actually sent.
        std::string req =
            "POST /account/profile HTTP/1.1\r\nHost: www.example.com\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
        // Pads each request with '&' to exactly 2048 bytes, the 2 KB request of the summary's
        // ns/request column.
        req.resize(2048, '&');
        d.requests.push_back(req);
    }
    // Near-miss text: each piece is a random key minus its last byte, so every piece starts a
    // candidate match and none of them completes one.
    while (d.adversarial.size() < kTextBytes) {
        const std::string& k = d.keys[g.Pick(d.keys.size())].bytes;
        d.adversarial.append(k, 0, k.size() - 1);
    }
    d.adversarial.resize(kTextBytes);
    return d;
}

// Function-local static, so MakeData runs once, on first use, and every caller sees the same
// objects; identity comparisons such as VariantEngine's rely on this.
const Data& TheData() {
    static const Data s_data = MakeData();
    return s_data;
}

// ---------------------------------------------------------------- engines

class Engine {
public:
    // Common face of all engines, so verification and timing can loop over them alike.
    virtual ~Engine() = default;
    virtual const char* Name() const = 0;
    // Scans one text; appends its records (any order) when _pOut is given.
    virtual void Scan(const std::string& _text, std::vector<Record>* _pOut) = 0;
    // 0 means the engine reports no table size; the summary leaves such engines out of its
    // key-table line.
    virtual size_t TableBytes() const { return 0; }
};

// Wraps one vxcf engine and a key table built for it; any failure in AddAll or in a scan aborts
// the whole run.
class OurEngine : public Engine {
public:
    OurEngine(const vxcf::Engine& _engine, const std::vector<scantest::Key>& _keys)
        : m_engine(_engine), m_table(_engine) {
        if (m_table.AddAll(_keys) != vxcf::kOk) std::abort();
    }
    const char* Name() const override { return m_engine.pszName; }
    void Scan(const std::string& _text, std::vector<Record>* _pOut) override {
        // The cursor covers the whole text; lengths are cast to 32 bits, and each text here is at
        // most 4 MiB.
        vxcf::ScanCursor cursor{reinterpret_cast<const uint8_t*>(_text.data()), uint32_t(_text.size()), 0, nullptr};
        vxcf::Result* result = nullptr;
        if (m_engine.pfnScan(m_table.Get(), &cursor, &result) != vxcf::kOk) std::abort();
        // Candidates the scan left in the cursor go back to the pool set up in main before the
        // result is read or freed.
        vxcf::pool::ReturnCandidates(cursor.pCandidates);
        if (_pOut) {
            auto r = scantest::Records(result);
            _pOut->insert(_pOut->end(), r.begin(), r.end());
        }
        benchmark::DoNotOptimize(result->dwCount);
        vxcf::FreeResult(result);
    }
    size_t TableBytes() const override {
        // Only the production engine reports its table size; the reference engine returns 0.
        return &m_engine == &vxcf::ProductionEngine() ? vxcf_keyTableBytes(m_table.Get()) : 0;
    }

private:
    const vxcf::Engine& m_engine;
    scantest::Table m_table;
};

// Exact keys and canonical keys, every variant on. Not a peer of the others: it finds more,
// so it is left out of the match-set check.
class VariantEngine : public Engine {
public:
    // Two production tables: the 200 exact keys and 100 canonical keys, ids 200-299, built from
    // the ASCII items with every variant on.
    VariantEngine(const std::vector<scantest::Key>& _keys, const std::vector<std::string>& _items)
        : m_exact(vxcf::ProductionEngine()), m_variants(vxcf::ProductionEngine()) {
        if (m_exact.AddAll(_keys) != vxcf::kOk) std::abort();
        std::vector<scantest::Key> canonical;
        for (uint32_t i = 0; i < _items.size(); ++i) {
            // Each ASCII byte is widened to one UTF-16 code unit to form the text CanonicalKey
            // takes.
            std::u16string text(_items[i].begin(), _items[i].end());
            canonical.push_back({200 + i, PrivacyVariant::CanonicalKey(text, SrvFrwk::MatchVariants::kAll)});
        }
        if (m_variants.AddAll(canonical) != vxcf::kOk) std::abort();
    }
    const char* Name() const override { return "variants"; }
    void Scan(const std::string& _text, std::vector<Record>* _pOut) override {
        ScanOne(m_exact, _text, _pOut);
        // The UTF-16 text stands for instant messages; the others for HTTP with UTF-16LE enabled.
        const bool wide = &_text == &TheData().utf16;
        // clear keeps the string's capacity, so the canonical buffer is not reallocated on every
        // timed scan.
        m_canonical.clear();
        PrivacyVariant::AppendCanonicalText(reinterpret_cast<const uint8_t*>(_text.data()), _text.size(),
                                            wide ? PrivacyVariant::Reading::kWide : PrivacyVariant::Reading::kNarrow,
                                            true, SrvFrwk::MatchVariants::kAll, m_canonical);
        ScanOne(m_variants, m_canonical, _pOut);
    }
    size_t TableBytes() const override { return vxcf_keyTableBytes(m_variants.Get()); }

private:
    // Same steps as OurEngine::Scan, always with the production engine.
    static void ScanOne(const scantest::Table& _table, const std::string& _text, std::vector<Record>* _pOut) {
        vxcf::ScanCursor cursor{reinterpret_cast<const uint8_t*>(_text.data()), uint32_t(_text.size()), 0, nullptr};
        vxcf::Result* result = nullptr;
        if (vxcf::ProductionEngine().pfnScan(_table.Get(), &cursor, &result) != vxcf::kOk) std::abort();
        if (_pOut) {
            auto r = scantest::Records(result);
            _pOut->insert(_pOut->end(), r.begin(), r.end());
        }
        benchmark::DoNotOptimize(result->dwCount);
        vxcf::FreeResult(result);
    }

    scantest::Table m_exact;
    scantest::Table m_variants;
    std::string m_canonical;
};

// Baseline: one memmem search per key over the whole text, so its cost grows with key count times
// text length.
class MemmemEngine : public Engine {
public:
    explicit MemmemEngine(const std::vector<scantest::Key>& _keys) : m_keys(_keys) {}
    const char* Name() const override { return "memmem"; }
    void Scan(const std::string& _text, std::vector<Record>* _pOut) override {
        size_t count = 0;
        for (const auto& k : m_keys) {
            const char* p = _text.data();
            const char* end = p + _text.size();
            while (const void* hit = memmem(p, size_t(end - p), k.bytes.data(), k.bytes.size())) {
                const char* h = static_cast<const char*>(hit);
                ++count;
                if (_pOut) _pOut->push_back({k.id, uint32_t(h - _text.data() + 3), uint32_t(k.bytes.size())});
                // Restarting one byte past the hit also finds overlapping occurrences of the same
                // key.
                p = h + 1;
            }
        }
        benchmark::DoNotOptimize(count);
    }

private:
    std::vector<scantest::Key> m_keys;
};

#ifdef VX_HAVE_HYPERSCAN
// Compiles the 200 keys as literals into a block-mode Hyperscan database; pattern ids are indices
// into m_keys, mapped back to key ids in OnMatch.
class HyperscanEngine : public Engine {
public:
    explicit HyperscanEngine(const std::vector<scantest::Key>& _keys) : m_keys(_keys) {
        std::vector<const char*> exprs;
        std::vector<unsigned> flags, ids;
        std::vector<size_t> lens;
        for (unsigned i = 0; i < _keys.size(); ++i) {
            // Literal compilation takes explicit lengths, so the embedded zero bytes of the
            // UTF-16LE keys are matched as bytes.
            exprs.push_back(_keys[i].bytes.data());
            flags.push_back(0);
            ids.push_back(i);
            lens.push_back(_keys[i].bytes.size());
        }
        hs_compile_error_t* err = nullptr;
        if (hs_compile_lit_multi(exprs.data(), flags.data(), ids.data(), lens.data(), unsigned(exprs.size()),
                                 HS_MODE_BLOCK, nullptr, &m_db, &err) != HS_SUCCESS) {
            std::fprintf(stderr, "hyperscan: %s\n", err ? err->message : "compile failed");
            std::abort();
        }
        // One scratch space, allocated once and reused by every Scan; it serves one thread at a
        // time.
        if (hs_alloc_scratch(m_db, &m_scratch) != HS_SUCCESS) std::abort();
    }
    ~HyperscanEngine() override {
        hs_free_scratch(m_scratch);
        hs_free_database(m_db);
    }
    const char* Name() const override { return "hyperscan"; }
    void Scan(const std::string& _text, std::vector<Record>* _pOut) override {
        Context ctx{this, _pOut, 0};
        hs_scan(m_db, _text.data(), unsigned(_text.size()), 0, m_scratch, &OnMatch, &ctx);
        benchmark::DoNotOptimize(ctx.count);
    }
    // Reports database and scratch together as the table size.
    size_t TableBytes() const override {
        size_t db = 0, scratch = 0;
        hs_database_size(m_db, &db);
        hs_scratch_size(m_scratch, &scratch);
        return db + scratch;
    }

private:
    struct Context {
        HyperscanEngine* self;
        std::vector<Record>* out;
        size_t count;
    };
    // Literals have a fixed length, so the start is the end minus the length.
    static int OnMatch(unsigned _id, unsigned long long, unsigned long long _to, unsigned, void* _ctx) {
        auto* ctx = static_cast<Context*>(_ctx);
        ++ctx->count;
        if (ctx->out) {
            const auto& k = ctx->self->m_keys[_id];
            ctx->out->push_back({k.id, uint32_t(_to - k.bytes.size() + 3), uint32_t(k.bytes.size())});
        }
        // Returning 0 tells Hyperscan to keep scanning; a non-zero value would stop at the first
        // match.
        return 0;
    }

    std::vector<scantest::Key> m_keys;
    hs_database_t* m_db = nullptr;
    hs_scratch_t* m_scratch = nullptr;
};
#endif

// Registry of all engines, filled in main; its order sets the order of verification lines,
// benchmark rows and summary rows.
std::vector<std::unique_ptr<Engine>>& Engines() {
    static std::vector<std::unique_ptr<Engine>> s_engines;
    return s_engines;
}

// ---------------------------------------------------------------- runs

struct Workload {
    const char* name;
    std::vector<const std::string*> texts;
    size_t bytes = 0;
};

// The four workloads; the requests workload holds 1024 separate texts. Pointers refer into
// TheData's static, so they stay valid for the whole run.
std::vector<Workload> Workloads() {
    const Data& d = TheData();
    std::vector<Workload> w(4);
    w[0].name = "ascii";
    w[0].texts = {&d.ascii};
    w[1].name = "utf16";
    w[1].texts = {&d.utf16};
    w[2].name = "requests";
    for (const auto& r : d.requests) w[2].texts.push_back(&r);
    w[3].name = "adversarial";
    w[3].texts = {&d.adversarial};
    for (auto& x : w)
        for (auto* t : x.texts) x.bytes += t->size();
    return w;
}

// Every engine's matches, as a sorted multiset, equal the reference engine's.
bool VerifyMatchSets(const std::vector<Workload>& _workloads) {
    bool ok = true;
    for (const auto& w : _workloads) {
        // Keyed by engine name, so the report lists engines alphabetically.
        std::map<std::string, std::vector<Record>> sets;
        for (auto& e : Engines()) {
            if (std::string(e->Name()) == "variants") continue;
            std::vector<Record> out;
            for (auto* t : w.texts) {
                std::vector<Record> one;
                e->Scan(*t, &one);
                // Sorting per text makes the comparison independent of the order in which engines
                // report matches.
                std::sort(one.begin(), one.end());
                out.insert(out.end(), one.begin(), one.end());
                // The all-ones record separates texts, so a match counted in one request cannot
                // pass as a match in another.
                out.push_back({~0u, ~0u, ~0u});  // text boundary
            }
            sets[e->Name()] = std::move(out);
        }
        // The reference engine is compared with itself too, so its line always reads "same".
        const auto& ref = sets["reference"];
        size_t matches = 0;
        // Counts only real matches, leaving out the text-boundary records.
        for (const auto& r : ref) matches += r.id != ~0u;
        for (const auto& [name, set] : sets) {
            const bool same = set == ref;
            ok = ok && same;
            std::printf("verify %-12s %-10s %s (%zu matches)\n", w.name, name.c_str(), same ? "same" : "DIFFERENT",
                        matches);
        }
    }
    return ok;
}

struct Figure {
    double seconds = 0;  // median per iteration
};
// Median seconds per iteration, keyed "workload/engine", the name each benchmark is registered
// under.
std::map<std::string, Figure>& Figures() {
    static std::map<std::string, Figure> s;
    return s;
}

class CollectingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& _runs) override {
        for (const auto& r : _runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                Figures()[r.run_name.function_name].seconds = r.cpu_accumulated_time / double(r.iterations);
        ConsoleReporter::ReportRuns(_runs);
    }
};

// Prints throughput per workload and engine from the collected medians; rows whose benchmark did
// not run are skipped.
void PrintSummary(const std::vector<Workload>& _workloads) {
    std::printf("\nsummary (CPU time of the scanning thread, median of 3 repetitions)\n");
    std::printf("%-12s %-11s %12s %14s %14s\n", "text", "engine", "MB/s", "ns/request", "time/hyperscan");
    for (const auto& w : _workloads) {
        const auto hs = Figures().find(std::string(w.name) + "/hyperscan");
        for (auto& e : Engines()) {
            const auto f = Figures().find(std::string(w.name) + "/" + e->Name());
            if (f == Figures().end()) continue;
            const double s = f->second.seconds;
            char perRequest[32] = "-";
            // Only multi-text workloads get ns/request: 1 ms over the 1024 requests gives about
            // 977 ns.
            if (w.texts.size() > 1)
                std::snprintf(perRequest, sizeof perRequest, "%.0f", s * 1e9 / double(w.texts.size()));
            char ratio[32] = "-";
            // Without a Hyperscan build, or with a zero time, the ratio column shows "-".
            if (hs != Figures().end() && hs->second.seconds > 0)
                std::snprintf(ratio, sizeof ratio, "%.2fx", s / hs->second.seconds);
            // MB/s is bytes divided by seconds over 1e6: 4,194,304 bytes in 2 ms gives about
            // 2097.2.
            std::printf("%-12s %-11s %12.1f %14s %14s\n", w.name, e->Name(), double(w.bytes) / s / 1e6, perRequest,
                        ratio);
        }
    }
    std::printf("\nevery spelling variant on against exact matching (production engine):\n");
    for (const auto& w : _workloads) {
        const auto exact = Figures().find(std::string(w.name) + "/production");
        const auto variants = Figures().find(std::string(w.name) + "/variants");
        // Needs both rows and a positive exact time to form the ratio.
        if (exact == Figures().end() || variants == Figures().end() || exact->second.seconds <= 0) continue;
        std::printf("  %-12s exact %9.3f ms, variants %9.3f ms: %.2fx\n", w.name, exact->second.seconds * 1e3,
                    variants->second.seconds * 1e3, variants->second.seconds / exact->second.seconds);
    }
    std::printf("\nkey table (200 keys):");
    // The variant table is printed on its own line, since it holds canonical keys and no exact
    // ones.
    for (auto& e : Engines())
        if (e->TableBytes() && std::string(e->Name()) != "variants")
            std::printf(" %s %zu bytes;", e->Name(), e->TableBytes());
    for (auto& e : Engines())
        if (std::string(e->Name()) == "variants")
            std::printf("\nvariant key table (100 canonical keys, besides the 200 exact ones): %zu bytes",
                        e->TableBytes());
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Must come first, so benchmark flags are parsed and taken out of argv.
    benchmark::Initialize(&argc, argv);
    const Data& d = TheData();
    // The candidate pool must exist before any engine scans and is torn down only after the last
    // benchmark.
    vxcf::pool::Init();
    Engines().push_back(std::make_unique<OurEngine>(vxcf::ReferenceEngine(), d.keys));
    Engines().push_back(std::make_unique<OurEngine>(vxcf::ProductionEngine(), d.keys));
    Engines().push_back(std::make_unique<VariantEngine>(d.keys, d.items));
#ifdef VX_HAVE_HYPERSCAN
    Engines().push_back(std::make_unique<HyperscanEngine>(d.keys));
#endif
    Engines().push_back(std::make_unique<MemmemEngine>(d.keys));

    // Starts at the largest size_t, so the first key sets the minimum.
    size_t shortest = ~size_t{0}, longest = 0;
    for (const auto& k : d.keys) {
        shortest = std::min(shortest, k.bytes.size());
        longest = std::max(longest, k.bytes.size());
    }
    std::printf("%zu keys of %zu to %zu bytes\n", d.keys.size(), shortest, longest);

    const auto workloads = Workloads();
    // Verification runs before timing. Engines whose sets differ are still timed; the difference
    // only changes the exit code.
    const bool same = VerifyMatchSets(workloads);

    for (const auto& w : workloads)
        for (auto& e : Engines()) {
            Engine* engine = e.get();
            const Workload* work = &w;
            // The lambda captures raw pointers into Engines() and the local workloads, which both
            // outlive RunSpecifiedBenchmarks.
            benchmark::RegisterBenchmark(
                (std::string(w.name) + "/" + e->Name()).c_str(),
                [engine, work](benchmark::State& state) {
                    for (auto _ : state)
                        for (auto* t : work->texts) engine->Scan(*t, nullptr);
                    // Bytes per iteration are the workload's total, so the table's rate column
                    // matches the summary's MB/s.
                    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(work->bytes));
                })
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.2)
                ->Repetitions(3)
                ->ReportAggregatesOnly(true);
        }
    CollectingReporter reporter;
    // The reporter both prints the usual console table and fills Figures for the summary.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    PrintSummary(workloads);
    vxcf::pool::Term();
    // A difference in match sets fails the run even though all timings were printed.
    if (!same) {
        std::printf("MATCH SETS DIFFER\n");
        return 1;
    }
    return 0;
}
