/*
 * Tests the privacy configuration against a temporary registry, a test cipher-key setting and a
 * live scanner. Covered areas are items stored with PdpStoreValue and StoreScanKeyword and read
 * back with GetScanKeyword, the enciphered slot layout, keyword expansion per character-set mask,
 * the key table, FindViewData, copies and moves, exclusions and concurrent stores and reads. Each
 * test starts from a privacy key holding only the default "CharSetEntry", with a recorder catching
 * the log at every level. Raw registry values are read with the Win32 API or the Registry wrapper,
 * and the expected ciphertext is rebuilt from the raw block cipher rather than through the code
 * under test.
 */
#include "framework/service/layer/providers/orvexdal/PrivacyGlobalData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/VxCommon/VxComn_Registry.h"
#include "common/VxCommon/VxComn_Rijndael.h"
#include "common/VxCommon/tests/log_recorder.h"
#include "common/pal/protected_setting.h"
#include "common/pal/tests/protected_setting_support.h"
#include "common/pal/tests/registry_test_support.h"
#include "common/pal/tests/test_support.h"
#include "framework/Common/Frwk_CipherKeys.h"
#include "framework/Common/tests/test_key_setting.h"
#include "framework/Common/Frwk_Results.h"

using Frwk::Cryptograph::CipherKeySetting;
using SrvFrwk::DataTypes::PdpStoreData;
using VxCommon::ByteArray;
using VxCommon::Storage::Key;
using VxCommon::Storage::Registry;
using vxtest::LogRecorder;
namespace Result = SrvFrwk::Result;
using Lines = std::vector<std::u16string>;

namespace {

// Runs during static initialisation, before any test body, so every registry access below goes to
// the temporary store; the returned string is not read anywhere else.
const std::string kStore = vxtest::UseTemporaryRegistry();

// The key of type 2 in the test setting.
const std::vector<unsigned char> kKeyType2 = vxtest::FromHex("2b7e151628aed2a6abf7158809cf4f3c");

// A name and a private text as a test supplies them; Record turns a list of these into a host
// record.
struct Item {
    std::u16string name;
    std::u16string text;
};

// Builds the host record PdpStoreValue takes; enable false turns the protection switch off, which
// clears the items, as AStoreReplacesTheSlotsBeforeIt shows.
PdpStoreData Record(const std::vector<Item>& items, bool enable = true) {
    PdpStoreData record;
    record.m_bEnable = enable;
    for (const auto& i : items) record.m_vItems.push_back({i.name, i.text});
    return record;
}

// Slot name with the number in at least two digits: (u"ItemName", 5) gives ItemName05 and (u"n",
// 100) gives n100. Only ASCII digits occur, so each char widens unchanged.
std::u16string Slot(const char16_t* prefix, int n) {
    std::u16string s(prefix);
    if (n < 10) s += u'0';
    for (char c : std::to_string(n)) s += char16_t(c);
    return s;
}

// Little-endian UTF-16 bytes, low byte first: u"Ab" gives four bytes, 'A', 0, 'b', 0, the layout
// of UTF-16LE keywords and of REG_SZ values.
std::string Utf16Bytes(const std::u16string& s) {
    std::string b;
    for (char16_t u : s) b += {char(u & 0xFF), char(u >> 8)};
    return b;
}

// What the store must hold for a plain block: AES-128 with the key of type 2, CBC from a zero
// vector, PKCS #7 padding of a last partial block (whole blocks get none). Built block by block through the raw block
// cipher in ECB with the chaining and the padding done here, so it does not share the converter's code.
std::string ExpectedCipher(std::string plain) {
    using VxCommon::Cryptograph::SymmetricCipherBase;
    // Pads only up to the next multiple of 16: 100 bytes get 12 bytes of value 12 and reach 112,
    // while 96 bytes get none because (16 - 0) % 16 is 0.
    const size_t pad = (16 - plain.size() % 16) % 16;
    plain.append(pad, char(pad));
    // previous starts as the zero initial vector and then holds each ciphertext block, which is
    // XORed into the next plain block, giving CBC chaining on top of ECB.
    std::string out, previous(16, '\0');
    for (size_t at = 0; at < plain.size(); at += 16) {
        // sealed has room for two blocks because an ECB conversion of one whole block may append a
        // padding block of its own.
        BYTE block[16], sealed[32];
        for (int i = 0; i < 16; ++i) block[i] = BYTE(plain[at + i] ^ previous[i]);
        // A new cipher object is initialised for every block, so each Convert call enciphers
        // exactly one block with no state carried over.
        VxCommon::Cryptograph::Rijndael aes;
        size_t written = 0;
        EXPECT_TRUE(aes.Initialize(SymmetricCipherBase::kEncrypt, kKeyType2.data(), 16, SymmetricCipherBase::kModeEcb,
                                   nullptr, 0, nullptr));
        EXPECT_TRUE(aes.Convert(block, 16, sealed, sizeof(sealed), &written, nullptr));
        previous.assign(reinterpret_cast<char*>(sealed), 16);  // the first block; the rest is ECB's own padding
        out += previous;
    }
    return out;
}

// Fixture shared by every test here, including SearchDataTest: it owns the test key setting, the
// scanner each configuration binds to and the log recorder.
class PrivacyGlobalDataTest : public ::testing::Test {
protected:
    // The key tree is deleted before CharSetEntry is written, and the recorder is cleared last, so
    // the setup's own lines never reach a test's Messages or Failures.
    void SetUp() override {
        vxtest::DeleteKeyTree(HKEY_LOCAL_MACHINE, CPrivacyGlobalData::kPrivacyKeyPath);
        ASSERT_TRUE(m_setting.Install("privacy"));
        ASSERT_EQ(m_scan.Initialize(), Result::kSuccess);
        Put(u"CharSetEntry", CPrivacyGlobalData::kDefaultCharSetEntry);  // as an installation leaves the key
        ASSERT_TRUE(LogRecorder::OpenLog(0xFFFFFFFF));
        m_recorder.Clear();
    }
    // Teardown runs in reverse order, and the privacy key is deleted again so no slot outlives the
    // test.
    void TearDown() override {
        LogRecorder::CloseLog();
        m_scan.Terminate();
        m_setting.Remove();
        vxtest::DeleteKeyTree(HKEY_LOCAL_MACHINE, CPrivacyGlobalData::kPrivacyKeyPath);
    }

    // The messages since the last call, without the enter and leave lines.
    Lines Messages() {
        // Enter and Leave trace lines are dropped by prefix (rfind at position 0), so the
        // remaining messages can be compared exactly.
        Lines out;
        for (const auto& m : m_recorder.Messages())
            if (m.rfind(u"[Enter]", 0) != 0 && m.rfind(u"[Leave]", 0) != 0) out.push_back(m);
        m_recorder.Clear();
        return out;
    }
    // Only the failure-level lines since the last call.
    Lines Failures() {
        // A line counts as a failure when it carries the " !!! " marker; MessageOf cuts it down to
        // the message text that tests compare.
        Lines out;
        for (const auto& line : m_recorder.Lines())
            if (line.find(u" !!! ") != std::u16string::npos) out.push_back(vxtest::MessageOf(line));
        m_recorder.Clear();
        return out;
    }

    // One store round as a controller does it: a fresh configuration takes the record, then writes
    // it under the lock. The first non-zero result is returned, so a failed PdpStoreValue writes
    // nothing.
    int32_t Store(const std::vector<Item>& items, bool enable = true) {
        CPrivacyGlobalData data(&m_scan);
        const PdpStoreData record = Record(items, enable);
        int32_t r = data.PdpStoreValue(&record);
        if (r != Result::kSuccess) return r;
        return data.StoreScanKeyword();
    }

    // The raw values of the privacy key: name -> type letter and bytes.
    std::map<std::u16string, std::string> StoredValues() {
        // Maps each name to "type:bytes", e.g. a DWORD 3 reads as "4:" followed by 03 00 00 00
        // (REG_DWORD is type 4, REG_SZ 1, REG_BINARY 3). std::map keeps the names sorted, which
        // StoredNames and the slot lists rely on.
        std::map<std::u16string, std::string> out;
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, pal::W(CPrivacyGlobalData::kPrivacyKeyPath), 0, KEY_READ, &key) !=
            ERROR_SUCCESS)
            return out;
        // Enumeration stops at the first failure: after the last value, but also at any value over
        // 4096 bytes or any name over 256 units. Both lengths are reset on each pass because
        // RegEnumValueW overwrites them with the sizes it returned.
        for (DWORD i = 0;; ++i) {
            char16_t name[256];
            DWORD nameLength = 256, type = 0, size = 4096;
            BYTE data[4096];
            if (RegEnumValueW(key, i, pal::W(name), &nameLength, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
            out[std::u16string(name, nameLength)] =
                std::to_string(type) + ":" + std::string(reinterpret_cast<char*>(data), size);
        }
        RegCloseKey(key);
        return out;
    }
    // The value names alone, in the map's sorted order.
    std::vector<std::u16string> StoredNames() {
        std::vector<std::u16string> names;
        for (const auto& [name, value] : StoredValues()) names.push_back(name);
        return names;
    }
    // Reads one binary value through the Registry wrapper; a value without data gives an empty
    // string.
    std::string StoredBinary(const std::u16string& name) {
        Registry reg;
        reg.Open(Key(0, HKEY_LOCAL_MACHINE, CPrivacyGlobalData::kPrivacyKeyPath), nullptr);
        ByteArray value;
        reg.QueryValue(name, value);
        return value.GetData() ? std::string(reinterpret_cast<const char*>(value.GetData()), value.GetLength())
                               : std::string();
    }
    // Creates the privacy key if it is missing, then sets one value of the type given, e.g. a
    // DWORD or a ByteArray.
    template <class T>
    void Put(const std::u16string& name, const T& value) {
        Registry reg;
        reg.Create(Key(0, HKEY_LOCAL_MACHINE, CPrivacyGlobalData::kPrivacyKeyPath), nullptr);
        reg.SetValue(name, value);
    }
    // Stores raw bytes as a binary value; tests use it to plant damaged ciphertext.
    void PutBinary(const std::u16string& name, const std::string& bytes) {
        Put(name, ByteArray(reinterpret_cast<const BYTE*>(bytes.data()), bytes.size()));
    }
    // Deletes one value of the privacy key, e.g. ItemName02 to leave a slot incomplete.
    void Remove(const std::u16string& name) {
        Registry reg;
        reg.OpenForDelete(Key(0, HKEY_LOCAL_MACHINE, CPrivacyGlobalData::kPrivacyKeyPath), nullptr);
        reg.DeleteValue(name);
    }

    // Installed under the name "privacy" in SetUp and removed in TearDown. It supplies the cipher
    // key, and pointing its location elsewhere makes enciphering fail.
    vxtest::TestKeySetting m_setting;
    // Initialised for each test. Configurations hold a pointer to it, so each one must be
    // destroyed before TearDown terminates it.
    CPrivacyStringScan m_scan;
    // Collects the log lines; SetUp, Messages and Failures each clear it.
    LogRecorder m_recorder;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Items in the registry

TEST_F(PrivacyGlobalDataTest, StoredItemsReadBackWithTheirValuesAndTypes) {
    // Three items in a fresh key. WriteConfigViewData finds no ItemEntryCount yet, logs that, and
    // then writes the count 3 and slots 00 to 02.
    ASSERT_EQ(Store({{u"Name", u"Hanako Yamada"}, {u"Phone", u"090-1234-5678"}, {u"Card", u"\u6771\u4eac"}}),
              Result::kSuccess);
    EXPECT_EQ(Failures(), Lines{u"*** CPrivacyGlobalData::WriteConfigViewData() - [ItemEntryCount] Query failed "
                                u"[0x00000002]. Use max count value."})
        << "a key without items yet";
    auto values = StoredValues();
    // DWORDs are stored little-endian: here the count 3, the index of slot 02 and the scan target
    // 1 of slot 01.
    EXPECT_EQ(values[u"ItemEntryCount"], std::string("4:") + std::string("\x03\0\0\0", 4));
    EXPECT_EQ(values[u"ItemIndex02"], std::string("4:") + std::string("\x02\0\0\0", 4));
    EXPECT_EQ(values[u"ScanTarget01"], std::string("4:") + std::string("\x01\0\0\0", 4));
    // The name is stored as plain REG_SZ with its terminating null unit (two zero bytes); only the
    // private text is enciphered, as a binary value.
    EXPECT_EQ(values[u"ItemName01"], "1:" + Utf16Bytes(u"Phone") + std::string(2, '\0'));
    EXPECT_EQ(values[u"PrivacyData00"].substr(0, 2), "3:");

    // Reads back under the lock: items return in slot order, each with index i and scan target 1.
    CPrivacyGlobalData data(&m_scan);
    ASSERT_EQ(data.GetScanKeyword(), Result::kSuccess);
    ASSERT_EQ(data.m_vViewData.size(), 3u);
    const Item expected[] = {{u"Name", u"Hanako Yamada"}, {u"Phone", u"090-1234-5678"}, {u"Card", u"\u6771\u4eac"}};
    for (DWORD i = 0; i < 3; ++i) {
        EXPECT_EQ(data.m_vViewData[i].m_dwItemIndex, i);
        EXPECT_EQ(data.m_vViewData[i].m_dwScanTarget, 1u);
        EXPECT_EQ(data.m_vViewData[i].m_szItemName, expected[i].name);
        EXPECT_EQ(data.m_vViewData[i].m_szPrivacyData, expected[i].text);
    }
    // No message may contain a private text, while names and scan targets do appear.
    const Lines lines = Messages();
    // The names may be logged, the private texts never.
    for (const auto& line : lines) EXPECT_EQ(line.find(u"Yamada"), std::u16string::npos) << pal::ToUtf8(line);
    EXPECT_NE(std::find(lines.begin(), lines.end(), u"*** CPrivacyViewData.m_szItemName [Phone]"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), u"*** CPrivacyViewData.m_dwScanTarget [0x00000001]"), lines.end());
}

TEST_F(PrivacyGlobalDataTest, StoredTextIsPaddedToItsBlockSizeAndEnciphered) {
    struct Case {
        size_t units;
        size_t block;  // plain block size before the cipher's own padding
    };
    // Worked sizes: 39 units are 78 bytes, filled to 96; 41 units are 82 bytes, filled to 100, and
    // ExpectedCipher then adds 12 bytes to reach 112. 48 units are exactly 96 bytes and are filled
    // to 112; 56 units are 112 bytes and go to 128.
    const Case kCases[] = {{39, 96}, {40, 96}, {41, 100}, {1, 96}, {48, 96 + 16}, {56, 112 + 0 + 16}};
    std::vector<Item> items;
    for (const auto& c : kCases) {
        std::u16string text;
        // Letters alternate with é, so no text is pure ASCII and every unit takes two bytes.
        for (size_t i = 0; i < c.units; ++i) text += char16_t(i % 2 ? u'\u00e9' : u'a' + i % 26);
        items.push_back({u"I" + pal::FromUtf8(std::to_string(c.units)), text});
    }
    ASSERT_EQ(Store(items), Result::kSuccess);
    for (size_t n = 0; n < items.size(); ++n) {
        std::string plain = Utf16Bytes(items[n].text);
        // The plain bytes must be shorter than the block, so the zero fill below always adds
        // bytes.
        ASSERT_LT(plain.size(), kCases[n].block);
        // Zero-fills to the block size, then compares with the ciphertext built independently; hex
        // keeps a mismatch readable.
        plain.resize(kCases[n].block, '\0');
        EXPECT_EQ(vxtest::ToHex(StoredBinary(Slot(u"PrivacyData", int(n)))), vxtest::ToHex(ExpectedCipher(plain)))
            << kCases[n].units << " units";
    }
    // Deciphering must remove the fill again: every text reads back at its exact length.
    CPrivacyGlobalData data(&m_scan);
    ASSERT_EQ(data.GetScanKeyword(), Result::kSuccess);
    ASSERT_EQ(data.m_vViewData.size(), items.size());
    for (size_t n = 0; n < items.size(); ++n) EXPECT_EQ(data.m_vViewData[n].m_szPrivacyData, items[n].text);
}

TEST_F(PrivacyGlobalDataTest, AStoreReplacesTheSlotsBeforeIt) {
    // count items named tag00, tag01 ..., with the texts secret text 00, secret text 01 ...
    auto items = [](int count, const char16_t* tag) {
        std::vector<Item> v;
        for (int i = 0; i < count; ++i) v.push_back({Slot(tag, i), Slot(u"secret text ", i)});
        return v;
    };
    // The value names a store of count items leaves behind: the two fixed values plus four per
    // slot, sorted as StoredValues returns them.
    auto slots = [](int count) {
        std::vector<std::u16string> names{u"CharSetEntry", u"ItemEntryCount"};
        for (int i = 0; i < count; ++i)
            for (const char16_t* p : {u"ItemIndex", u"ItemName", u"PrivacyData", u"ScanTarget"})
                names.push_back(Slot(p, i));
        std::sort(names.begin(), names.end());
        return names;
    };

    // Five items first, so the next store has slots 03 and 04 to delete.
    ASSERT_EQ(Store(items(5, u"five")), Result::kSuccess);
    EXPECT_EQ(StoredNames(), slots(5));

    ASSERT_EQ(Store(items(3, u"three")), Result::kSuccess);
    EXPECT_EQ(StoredNames(), slots(3)) << "slots 03 and 04 are deleted";
    CPrivacyGlobalData three(&m_scan);
    ASSERT_EQ(three.GetScanKeyword(), Result::kSuccess);
    ASSERT_EQ(three.m_vViewData.size(), 3u);
    EXPECT_EQ(three.m_vViewData[2].m_szItemName, u"three02");

    // Discards the lines so far, so only the switched-off store's messages are compared.
    Messages();
    // With the switch off PdpStoreValue clears the items, yet SetConfigSearchData still runs and
    // logs the mask. The store then deletes every slot, leaving CharSetEntry and a count of zero.
    ASSERT_EQ(Store(items(2, u"off"), false), Result::kSuccess);
    EXPECT_EQ(Messages(), (Lines{u"*** Disable PDP", u"*** dwCharSetEntry [0x00000003]"}));
    EXPECT_EQ(StoredNames(), slots(0)) << "switching off erases every slot";
    CPrivacyGlobalData none(&m_scan);
    // A count of zero reads as kNothingThere, and because that is not 0 GetScanKeyword builds no
    // search data.
    EXPECT_EQ(none.GetScanKeyword(), Result::kNothingThere);
    EXPECT_TRUE(none.m_vViewData.empty());
    EXPECT_TRUE(none.m_vSearchData.empty()) << "no search data without items";
}

TEST_F(PrivacyGlobalDataTest, OnlyTheFirstHundredItemsAreKept) {
    std::vector<Item> items;
    // 101 items, one over the maximum.
    for (int i = 0; i < 101; ++i) items.push_back({Slot(u"n", i), Slot(u"text ", i)});
    ASSERT_EQ(Store(items), Result::kSuccess);
    // The store logs the overflow and carries on with the first 100 items.
    EXPECT_EQ(Failures(), (Lines{u"*** CPrivacyGlobalData::WriteConfigViewData() - Trying to write more items than "
                                 u"max. Count=101, MaxCount=100",
                                 u"*** CPrivacyGlobalData::WriteConfigViewData() - [ItemEntryCount] Query failed "
                                 u"[0x00000002]. Use max count value."}));
    const auto values = StoredValues();
    // 0x64 is the count 100; slot 99 exists and slot 100 was never written.
    EXPECT_EQ(values.at(u"ItemEntryCount"), std::string("4:") + std::string("\x64\0\0\0", 4));
    EXPECT_EQ(values.count(u"ItemName99"), 1u);
    EXPECT_EQ(values.count(u"ItemName100"), 0u);

    CPrivacyGlobalData data(&m_scan);
    ASSERT_EQ(data.GetScanKeyword(), Result::kSuccess);
    ASSERT_EQ(data.m_vViewData.size(), 100u);
    EXPECT_EQ(data.m_vViewData[99].m_dwItemIndex, 99u);
}

TEST_F(PrivacyGlobalDataTest, MissingKeyOrCountAtStart) {
    // SetUp wrote CharSetEntry; deleting the whole tree again leaves no key at all.
    vxtest::DeleteKeyTree(HKEY_LOCAL_MACHINE, CPrivacyGlobalData::kPrivacyKeyPath);
    CPrivacyGlobalData noKey(&m_scan);
    // Without the key the read fails with kInternalFailure and no search data is built.
    EXPECT_EQ(noKey.GetScanKeyword(), Result::kInternalFailure);
    EXPECT_EQ(Failures(), (Lines{u"*** CPrivacyGlobalData::ReadConfigViewData() - Cannot get registry key. "
                                 u"[Software\\Velmora\\Kindara\\1\\ServiceFramework\\EnforceProvider\\"
                                 u"PrivacyProtection]"}));
    EXPECT_TRUE(noKey.m_vSearchData.empty());

    // The key exists again but has no ItemEntryCount: the count takes its default and the read
    // reports kNothingThere.
    Put(u"CharSetEntry", DWORD(3));
    CPrivacyGlobalData noCount(&m_scan);
    EXPECT_EQ(noCount.GetScanKeyword(), Result::kNothingThere);
    EXPECT_EQ(Failures(), (Lines{u"*** CPrivacyGlobalData::ReadConfigViewData() - [ItemEntryCount] Query failed "
                                 u"[0x00000002]. Use default value."}));
}

TEST_F(PrivacyGlobalDataTest, DamagedSlotsAreLeftOutAndTheRestLoads) {
    ASSERT_EQ(Store({{u"A", u"alpha text"}, {u"B", u"bravo text"}, {u"C", u"charlie text"}, {u"D", u"delta text"}}),
              Result::kSuccess);
    // Fifteen bytes do not make whole 16-byte cipher blocks, so item B cannot be deciphered.
    PutBinary(u"PrivacyData01", std::string(15, 'x'));  // not whole cipher blocks
    PutBinary(u"PrivacyData03", std::string());         // present but empty
    Put(u"ItemIndex02", DWORD(42));                     // kept as stored
    // Discards the store's own lines.
    Failures();

    CPrivacyGlobalData data(&m_scan);
    // B and D are left out. The result stays 0, and B's cipher failure is logged with its name.
    EXPECT_EQ(data.GetScanKeyword(), Result::kSuccess) << "an undecipherable slot does not fail the read";
    ASSERT_EQ(data.m_vViewData.size(), 2u);
    EXPECT_EQ(data.m_vViewData[0].m_szItemName, u"A");
    EXPECT_EQ(data.m_vViewData[1].m_szItemName, u"C");
    // C keeps the index 42 read from its slot, not its position.
    EXPECT_EQ(data.m_vViewData[1].m_dwItemIndex, 42u);
    EXPECT_EQ(data.m_vViewData[1].m_szPrivacyData, u"charlie text");
    const Lines failures = Failures();
    ASSERT_FALSE(failures.empty());
    EXPECT_EQ(failures.back(),
              u"*** CPrivacyGlobalData::ReadConfigViewData() - Frwk::Cryptograph::DecryptData() failed. "
              u"[0x000000a0],(B)");
    // Two items times the default two character sets give four keywords; the third is C's first
    // and carries item index 42.
    ASSERT_EQ(data.m_vSearchData.size(), 4u);
    EXPECT_EQ(data.m_vSearchData[2].m_dwItemIndex, 42u);

    // A slot that lacks one of its values: the others load, the read fails, no search data.
    Remove(u"ItemName02");
    CPrivacyGlobalData partial(&m_scan);
    // 0x80070002 is the Win32 file-not-found error in HRESULT form, caused by the missing value. A
    // still loads and C is dropped, and the non-zero result means SetConfigSearchData never runs.
    EXPECT_EQ(partial.GetScanKeyword(), static_cast<int32_t>(0x80070002));
    ASSERT_EQ(partial.m_vViewData.size(), 1u);
    EXPECT_EQ(partial.m_vViewData[0].m_szItemName, u"A");
    EXPECT_TRUE(partial.m_vSearchData.empty());
    const Lines lines = Failures();
    ASSERT_FALSE(lines.empty());
    // Only the start of the line is compared, since it goes on with a source position.
    EXPECT_EQ(lines.back().rfind(u"*** CPrivacyGlobalData::ReadConfigViewData() - VxCommon::Storage::Exception was "
                                 u"caused, [0x80070002],[0x00000002] at \\VxComn_Registry.cpp(",
                                 0),
              0u)
        << pal::ToUtf8(lines.back());
}

TEST_F(PrivacyGlobalDataTest, StoredCountBeyondTheMaximumIsCapped) {
    ASSERT_EQ(Store({{u"A", u"alpha text"}}), Result::kSuccess);
    // A count of 0xFFFFFFFF, far beyond the 100 slots.
    Put(u"ItemEntryCount", DWORD(0xFFFFFFFF));
    Failures();
    CPrivacyGlobalData data(&m_scan);
    // ReadConfigViewData is called directly, without the lock and without building search data.
    EXPECT_EQ(data.ReadConfigViewData(), static_cast<int32_t>(0x80070002)) << "slots 01 to 99 are missing";
    ASSERT_EQ(data.m_vViewData.size(), 1u);
    const Lines lines = Failures();
    // One over-max line plus one failure for each of the 99 missing slots 01 to 99 makes 100
    // lines.
    ASSERT_EQ(lines.size(), 100u);
    EXPECT_EQ(lines[0],
              u"*** CPrivacyGlobalData::ReadConfigViewData() - [ItemEntryCount] is over max. Count=4294967295, "
              u"MaxCount=100");
}

TEST_F(PrivacyGlobalDataTest, ACipherFailureWritesNothing) {
    ASSERT_EQ(Store({{u"Old name 0", u"old text 0"}, {u"Old name 1", u"old text 1"}}), Result::kSuccess);
    const auto before = StoredValues();
    Failures();

    // Points the cipher-key location at a path that does not exist, so EncryptData fails with
    // error 2.
    ASSERT_EQ(pal::SetEnvironmentValue(CipherKeySetting::kLocationVariable, m_setting.Location() + u"-missing"), 0u);
    CPrivacyGlobalData data(&m_scan);
    const PdpStoreData record = Record({{u"New name", u"new text"}, {u"Second", u"more"}, {u"Third", u"more"}});
    // Building in memory needs no cipher, so only the store fails.
    ASSERT_EQ(data.PdpStoreValue(&record), Result::kSuccess);
    EXPECT_EQ(data.StoreScanKeyword(), Result::kInternalFailure);
    const Lines lines = Failures();
    ASSERT_GE(lines.size(), 3u);
    // The last three lines are the failure naming the first item, the generic error, and
    // StoreScanKeyword's report of kInternalFailure as 0x80040201.
    EXPECT_EQ((Lines{lines.end() - 3, lines.end()}),
              (Lines{u"*** *** CPrivacyGlobalData::WriteConfigViewData() - Frwk::Cryptograph::EncryptData() failed. "
                     u"[0x00000002],(New name)",
                     u"*** CPrivacyGlobalData::WriteConfigViewData() - error",
                     u"*** CPrivacyGlobalData::StoreScanKeyword() - WriteConfigViewData() = [0x80040201]"}));
    // Every text is enciphered before any value is written, so the earlier store's values remain
    // byte for byte.
    EXPECT_EQ(StoredValues(), before) << "no slot is touched";
}

// ---------------------------------------------------------------------------------------------
// Keywords and the key table

struct SearchEntry {
    // The expected keyword at one position of m_vSearchData.
    DWORD dataIndex, itemIndex, charSet;
    std::string keyBytes;  // UTF-16LE bytes for bit 1
};

// One character-set mask case, run by KeywordsAndKeys.
struct SearchCase {
    const char* name;
    DWORD mask;  // 0xFFFFFFFF: no "CharSetEntry" value
    std::vector<Item> items;
    std::vector<SearchEntry> entries;
    std::vector<std::u16string> lines;  // expected among the search-data and key-table lines, in order
};

// A text with one non-ASCII letter: it has no US-ASCII form, and its UTF-8 form, seven bytes,
// differs from every other form.
const std::u16string kZurich = u"Z\u00fcrich";

// Bit 0x1 is UTF-16LE, 0x2 US-ASCII and 0x8 UTF-8. Data indices run without gaps over the kept
// keywords only, so in Utf8OfNonAsciiText the failed ASCII form takes none and the UTF-8 keyword
// gets 1. In ThreeLetters, Abc's 6 UTF-16 bytes are kept, while its 3 ASCII bytes and Z's 2 and 1
// are left out of the table in that order but stay keywords.
const SearchCase kSearchCases[] = {
    {"DefaultMaskGivesUtf16AndAscii",
     0xFFFFFFFF,
     {{u"City", u"Tokyo"}},
     {{0, 0, 1, Utf16Bytes(u"Tokyo")}, {1, 0, 2, "Tokyo"}},
     {u"*** CPrivacyGlobalData::SetConfigSearchData() - [CharSetEntry] Query failed [0x00000002]. Use default value.",
      u"*** dwCharSetEntry [0x00000003]", u"*** CPrivacySearchData.m_dwDataIndex [0]",
      u"*** CPrivacySearchData.m_dwItemIndex [0]", u"*** CPrivacySearchData.m_dwDataIndex [1]",
      u"*** CPrivacySearchData.m_dwItemIndex [0]"}},
    {"ThreeLettersKeepOnlyTheUtf16Key",
     3,
     {{u"Short", u"Abc"}, {u"One", u"Z"}},
     {{0, 0, 1, Utf16Bytes(u"Abc")}, {1, 0, 2, "Abc"}, {2, 1, 1, Utf16Bytes(u"Z")}, {3, 1, 2, "Z"}},
     {u"*** CreateSearchTableArray() - ui32Len was invalid size. it should be 4 and above bytes. ui32Len=3",
      u"*** CreateSearchTableArray() - ui32Len was invalid size. it should be 4 and above bytes. ui32Len=2",
      u"*** CreateSearchTableArray() - ui32Len was invalid size. it should be 4 and above bytes. ui32Len=1"}},
    {"NonAsciiTextHasNoAsciiKeyword",
     3,
     {{u"City", kZurich}},
     {{0, 0, 1, Utf16Bytes(kZurich)}},
     {u"*** Convert failed [City] charset [0x00000002]"}},
    {"Utf8EqualToAsciiIsSkipped",
     0x0B,
     {{u"City", u"Tokyo"}},
     {{0, 0, 1, Utf16Bytes(u"Tokyo")}, {1, 0, 2, "Tokyo"}},
     {u"*** Skip same string. charset [0x00000008]"}},
    {"Utf8OfNonAsciiTextIsItsOwnKeyword",
     0x0B,
     {{u"City", kZurich}},
     {{0, 0, 1, Utf16Bytes(kZurich)}, {1, 0, 8, "Z\xc3\xbcrich"}},
     {}},
    {"TwoItemsWithOneTextEachGetTheirKeywords",
     3,
     {{u"Home", u"Tokyo"}, {u"Work", u"Tokyo"}},
     {{0, 0, 1, Utf16Bytes(u"Tokyo")}, {1, 0, 2, "Tokyo"}, {2, 1, 1, Utf16Bytes(u"Tokyo")}, {3, 1, 2, "Tokyo"}},
     {}},
    {"MaskZeroGivesNothing", 0, {{u"City", u"Tokyo"}}, {}, {u"*** dwCharSetEntry [0x00000000]"}},
};

// Runs the fixture once for each search case.
class SearchDataTest : public PrivacyGlobalDataTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(SearchDataTest, KeywordsAndKeys) {
    const SearchCase& c = GetParam();
    // Sets or deletes CharSetEntry before PdpStoreValue reads it.
    if (c.mask != 0xFFFFFFFF)
        Put(u"CharSetEntry", c.mask);
    else
        Remove(u"CharSetEntry");
    // The key holds a count of zero; PdpStoreValue takes its items from the record, not from the
    // registry.
    Put(u"ItemEntryCount", DWORD(0));
    // Discards the setup lines.
    Messages();

    CPrivacyGlobalData data(&m_scan);
    const PdpStoreData record = Record(c.items);
    ASSERT_EQ(data.PdpStoreValue(&record), Result::kSuccess);
    // The table is built even when every key is too short or there are none at all: mask 0 still
    // gives a non-null table.
    ASSERT_EQ(data.CreateSearchTableArray(), Result::kSuccess);
    ASSERT_NE(data.GetKeyTable(), nullptr);

    ASSERT_EQ(data.m_vSearchData.size(), c.entries.size());
    std::string text;
    for (size_t i = 0; i < c.entries.size(); ++i) {
        const auto& got = data.m_vSearchData[i];
        const auto& want = c.entries[i];
        EXPECT_EQ(got.m_dwDataIndex, want.dataIndex) << i;
        EXPECT_EQ(got.m_dwItemIndex, want.itemIndex) << i;
        EXPECT_EQ(got.m_dwCharSet, want.charSet) << i;
        // UTF-16LE keywords are held only in the wide string, every other character set only in
        // the byte string.
        if (want.charSet == 1) {
            EXPECT_EQ(Utf16Bytes(got.m_szKeyword), want.keyBytes) << i;
            EXPECT_TRUE(got.m_aszKeyword.empty());
        } else {
            EXPECT_EQ(got.m_aszKeyword, want.keyBytes) << i;
            EXPECT_TRUE(got.m_szKeyword.empty());
        }
        // Joins every expected key with '|' into one text, so the scan below meets each key in it.
        text += "|" + want.keyBytes;
    }
    const Lines lines = Messages();
    // The expected lines must appear in this order, though other lines may come between them.
    size_t at = 0;
    for (const auto& line : lines)
        if (at < c.lines.size() && line == c.lines[at]) ++at;
    EXPECT_EQ(at, c.lines.size()) << "missing in order: " << (at < c.lines.size() ? pal::ToUtf8(c.lines[at]) : "");

    // The key table finds exactly the keys of 4 bytes and more, under their data indices.
    vxcf::Result* result = nullptr;
    ASSERT_EQ(m_scan.StringScan(data.GetKeyTable(), nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                                uint32_t(text.size()), &result),
              Result::kSuccess);
    std::map<DWORD, uint32_t> found;
    // One entry per key id with its match length. The default case expects {0: 10, 1: 5}, the
    // UTF-16LE and ASCII bytes of Tokyo.
    for (auto* m = result ? result->pHead : nullptr; m; m = m->pNext) found[m->dwKeyId] = m->dwLength;
    // The result list is freed through the scanner that produced it.
    m_scan.FreeResult(result);
    std::map<DWORD, uint32_t> expected;
    // Keys under 4 bytes are absent from the table, so they are absent from the expectation too.
    for (const auto& e : c.entries)
        if (e.keyBytes.size() >= 4) expected[e.dataIndex] = uint32_t(e.keyBytes.size());
    EXPECT_EQ(found, expected);
}

// Each case runs as Masks/SearchDataTest.KeywordsAndKeys/ followed by its name.
INSTANTIATE_TEST_SUITE_P(Masks, SearchDataTest, ::testing::ValuesIn(kSearchCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrivacyGlobalDataTest, SearchDataWithoutThePrivacyKeyUsesTheDefaultMask) {
    // No key at all, not just no CharSetEntry: the mask still defaults to 3, but a different
    // failure line is logged.
    vxtest::DeleteKeyTree(HKEY_LOCAL_MACHINE, CPrivacyGlobalData::kPrivacyKeyPath);
    CPrivacyGlobalData data(&m_scan);
    const PdpStoreData record = Record({{u"City", u"Tokyo"}});
    ASSERT_EQ(data.PdpStoreValue(&record), Result::kSuccess);
    // PdpStoreValue still succeeds, and Tokyo gets its UTF-16LE and ASCII keywords.
    EXPECT_EQ(data.m_vSearchData.size(), 2u);
    EXPECT_EQ(Failures(),
              Lines{u"*** CPrivacyGlobalData::SetConfigSearchData() - Cannot get configuration, use default value"});
}

TEST_F(PrivacyGlobalDataTest, KeyTableNeedsTheScannerBinding) {
    // Without a scanner binding the table cannot be built, and the failure is logged.
    CPrivacyGlobalData data(nullptr);
    EXPECT_EQ(data.CreateSearchTableArray(), Result::kInternalFailure);
    EXPECT_EQ(Failures(), Lines{u"*** CreateSearchTableArray() - m_pStringScan was invalid handle."});
}

TEST_F(PrivacyGlobalDataTest, FindViewDataWalksFromTheLastIndexAndListsEachItemOnce) {
    CPrivacyGlobalData data(&m_scan);
    // The aggregate order is item index, scan target, name, text; for keywords it is data index,
    // item index, character set, byte keyword, wide keyword.
    data.m_vViewData = {{5, 1, u"Five", u"five text"}, {7, 1, u"Seven", u"seven text"}};
    data.m_vSearchData = {{0, 5, 1, "", u"five text"}, {1, 5, 2, "five text", u""}, {2, 7, 1, "", u"seven text"}};
    struct Case {
        std::vector<DWORD> indices;
        std::vector<DWORD> items;
    };
    // Indices map to items through m_vSearchData and are walked from last to first. {0, 1, 2}
    // gives 2 to 7, 1 to 5, then 0 to 5 again, which is skipped, so the result is {7, 5}. 9 and 3
    // have no keyword and add nothing.
    const Case kCases[] = {
        {{0, 1, 2}, {7, 5}}, {{1, 2, 0}, {5, 7}}, {{2, 0, 2}, {7, 5}}, {{1}, {5}}, {{9, 3}, {}}, {{}, {}},
    };
    for (const auto& c : kCases) {
        std::vector<CPrivacyViewData> out;
        EXPECT_EQ(data.FindViewData(out, c.indices), Result::kSuccess);
        std::vector<DWORD> items;
        for (const auto& v : out) items.push_back(v.m_dwItemIndex);
        EXPECT_EQ(items, c.items) << ::testing::PrintToString(c.indices);
    }
    Messages();
    std::vector<CPrivacyViewData> out;
    data.FindViewData(out, {0, 1, 2});
    // One line per found index, duplicates included, naming the keyword's character set in walk
    // order 2, 1, 0.
    EXPECT_EQ(Messages(),
              (Lines{u"*** CPrivacyGlobalData::FindViewData() - Could find privacy data. Charset[0x00000001]",
                     u"*** CPrivacyGlobalData::FindViewData() - Could find privacy data. Charset[0x00000002]",
                     u"*** CPrivacyGlobalData::FindViewData() - Could find privacy data. Charset[0x00000001]"}));
    ASSERT_EQ(out.size(), 2u);
    // Items come out whole, with name and private text.
    EXPECT_EQ(out[0].m_szItemName, u"Seven");
    EXPECT_EQ(out[1].m_szPrivacyData, u"five text");
}

// ---------------------------------------------------------------------------------------------
// Copies of a configuration

TEST_F(PrivacyGlobalDataTest, ACopyNeverSharesTheKeyTable) {
    CPrivacyGlobalData original(&m_scan);
    const PdpStoreData record = Record({{u"City", u"Tokyo"}});
    ASSERT_EQ(original.PdpStoreValue(&record), Result::kSuccess);
    // Mask 1 sets only item 0's bit.
    ASSERT_EQ(original.SetExclusionUrl("http://example.com/*", 1), Result::kSuccess);
    ASSERT_EQ(original.CreateSearchTableArray(), Result::kSuccess);

    // The copy carries binding, items, keywords and exclusions, but no table.
    CPrivacyGlobalData copy(original);
    EXPECT_EQ(copy.GetKeyTable(), nullptr);
    EXPECT_NE(original.GetKeyTable(), nullptr);
    EXPECT_EQ(copy.m_pStringScan, &m_scan);
    EXPECT_EQ(copy.m_vViewData.size(), 1u);
    EXPECT_EQ(copy.m_vSearchData.size(), 2u);
    ASSERT_EQ(copy.CreateSearchTableArray(), Result::kSuccess);
    // Each object builds and frees its own table.
    EXPECT_NE(copy.GetKeyTable(), original.GetKeyTable());
    bool matched = false;
    // Item 0 with a host written in other letter case still matches the copied exclusion.
    EXPECT_EQ(copy.CheckException(matched, 0, "http://EXAMPLE.com/login"), Result::kSuccess);
    EXPECT_TRUE(matched) << "the exclusion's matcher travels with the copy";

    // Assignment frees the target's own table first (a leak otherwise) and takes none.
    copy = original;
    EXPECT_EQ(copy.GetKeyTable(), nullptr);
    ASSERT_EQ(copy.CreateSearchTableArray(), Result::kSuccess);
    ASSERT_EQ(copy.CreateSearchTableArray(), Result::kSuccess) << "a rebuild frees the old table";

    // Moving hands the table over.
    const vxcf::KeyTable* table = original.GetKeyTable();
    // The moved-from object keeps no table, so its destructor frees nothing.
    CPrivacyGlobalData moved(std::move(original));
    EXPECT_EQ(moved.GetKeyTable(), table);
    EXPECT_EQ(original.GetKeyTable(), nullptr);
    // Move assignment hands moved's table to copy, which had built its own table above.
    copy = std::move(moved);
    EXPECT_EQ(copy.GetKeyTable(), table);
    EXPECT_EQ(moved.GetKeyTable(), nullptr);
    // Every object now frees at most its own table; the sanitizer build sees a double free or leak.
}

// ---------------------------------------------------------------------------------------------
// Exclusions

TEST_F(PrivacyGlobalDataTest, ExclusionsAreCheckedPerItem) {
    // An exclusion set for item 0, a target URL, and whether item 0 is then excluded there.
    struct Case {
        const char* exclusion;
        const char* target;
        bool matched;
    };
    // Host letters compare without regard to case, and the scheme must agree. A URL without a path
    // covers only the bare site and "/", while a trailing * spans the rest of host and path. "*."
    // needs a label before the domain, %2A is a literal star rather than a wildcard, and two
    // spellings of one IPv6 address match.
    const Case kCases[] = {
        {"http://www.example.com/*", "http://WWW.Example.COM/login?user=a", true},
        {"http://www.example.com/*", "https://www.example.com/login", false},
        {"http://www.example.com", "http://www.example.com", true},
        {"http://www.example.com", "http://www.example.com/", true},
        {"http://www.example.com", "http://www.example.com/a", false},
        {"http://www.example*", "http://www.example.com/a/b", true},
        {"http://www.example*", "http://www.example.org/", true},
        {"*.example.com/*", "http://mail.example.com/inbox", true},
        {"*.example.com/*", "http://example.com/inbox", false},
        {"http://www.example.com/a%2Ab", "http://www.example.com/a*b", true},
        {"http://www.example.com/a%2Ab", "http://www.example.com/axxb", false},
        {"http://1::1/*", "http://0001:0:0::1/page", true},
        // The site ends where a browser ends it, and user information is no part of it.
        {"http://www.example.com/*", "http://www.example.com@evil.example/form", false},
        {"http://www.example.com/*", "http://someone@www.example.com/form", true},
        {"*.example.com/*", "http://evil.example?.example.com/x", false},
        {"*.example.com/*", "http://evil.example#.example.com/x", false},
    };
    for (const auto& c : kCases) {
        // A fresh configuration per case, so only that case's exclusion is in force.
        CPrivacyGlobalData data(&m_scan);
        ASSERT_EQ(data.SetExclusionUrl(c.exclusion, 0x1), Result::kSuccess);
        // Preset to the wrong answer, so the check proves that CheckException wrote the result.
        bool matched = !c.matched;
        EXPECT_EQ(data.CheckException(matched, 0, c.target), Result::kSuccess);
        EXPECT_EQ(matched, c.matched) << c.exclusion << " against " << c.target;
    }
}

TEST_F(PrivacyGlobalDataTest, ExclusionLogLinesAndRefusals) {
    CPrivacyGlobalData data(&m_scan);
    // An empty URL and an empty mask are both refused, with the same log line.
    EXPECT_EQ(data.SetExclusionUrl("", 1), Result::kInvalidArgument);
    EXPECT_EQ(data.SetExclusionUrl("http://a.example/*", 0), Result::kInvalidArgument);
    EXPECT_EQ(Messages(),
              (Lines{u"*** CPrivacyGlobalData::SetExclusionUrl() - _szUrl or _dwItemIndexMask was invalid.",
                     u"*** CPrivacyGlobalData::SetExclusionUrl() - _szUrl or _dwItemIndexMask was invalid."}));

    // Bit 3 only, so this exclusion covers item 3 alone.
    ASSERT_EQ(data.SetExclusionUrl("http://a.example/*", 0x8), Result::kSuccess);
    ASSERT_EQ(data.SetExclusionUrl("http://b.example/x/*", 0xFFFFFFFF), Result::kSuccess);
    ASSERT_EQ(data.SetExclusionUrl("http://b.example/x/*", 0xFFFFFFFF), Result::kSuccess) << "duplicates are kept";
    EXPECT_EQ(data.m_vExclusionUrl.size(), 3u);
    // Each accepted exclusion logs its URL with its mask, then the number of exclusions now held.
    EXPECT_EQ(Messages(), (Lines{u"*** CPrivacyGlobalData::SetExclusionUrl() - [http://a.example/*][0x00000008]",
                                 u"*** CPrivacyGlobalData::SetExclusionUrl() - [1][0x00000008]",
                                 u"*** CPrivacyGlobalData::SetExclusionUrl() - [http://b.example/x/*][0xffffffff]",
                                 u"*** CPrivacyGlobalData::SetExclusionUrl() - [2][0xffffffff]",
                                 u"*** CPrivacyGlobalData::SetExclusionUrl() - [http://b.example/x/*][0xffffffff]",
                                 u"*** CPrivacyGlobalData::SetExclusionUrl() - [3][0xffffffff]"}));

    bool matched = true;
    // Item 2 is outside 0x8, so the first exclusion is skipped as not a target. Both b.example
    // entries cover items 0 to 31 but do not match the URL.
    EXPECT_EQ(data.CheckException(matched, 2, "http://a.example/form?card=4111"), Result::kSuccess);
    EXPECT_FALSE(matched);
    EXPECT_EQ(Messages(),
              (Lines{u"*** CPrivacyDataProtection::CheckException() - Not target. [0x00000008][0x00000002]",
                     u"*** CPrivacyDataProtection::CheckException() - Not match. [http://b.example/x/*][http://"
                     u"a.example/form]",
                     u"*** CPrivacyDataProtection::CheckException() - Not match. [http://b.example/x/*][http://"
                     u"a.example/form]"}))
        << "the query string of the target stays out of the log";

    // Item 3 matches the first exclusion and no further line follows, so the walk ends at the
    // first match.
    EXPECT_EQ(data.CheckException(matched, 3, "http://a.example/form?card=4111"), Result::kSuccess);
    EXPECT_TRUE(matched);
    EXPECT_EQ(Messages(), (Lines{u"*** CPrivacyDataProtection::CheckException() - Matched to an exclusion item. "
                                 u"[0x00000003][http://a.example/*]"}));

    // An exclusion for every item covers the items past the 32nd too; a 32-bit mask does not.
    CPrivacyGlobalData every(&m_scan);
    ASSERT_EQ(every.SetExclusionUrl("http://b.example/x/*", 0xFFFFFFFF), Result::kSuccess);
    ASSERT_EQ(every.SetExclusionUrl("http://c.example/*", SrvFrwk::Provider::ItemIndexMask().set()), Result::kSuccess);
    // The full mask logs as 25 hex digits, one bit for each of the 100 items.
    EXPECT_EQ(Messages().back(), u"*** CPrivacyGlobalData::SetExclusionUrl() - [2][0xfffffffffffffffffffffffff]");
    const struct {
        DWORD item;
        const char* target;
        bool matched;
    } kItems[] = {
        {32, "http://b.example/x/y", false}, {32, "http://c.example/y", true},  {40, "http://c.example/", true},
        {99, "http://c.example/a", true},    {40, "http://d.example/a", false},
    };
    for (const auto& c : kItems) {
        matched = !c.matched;
        EXPECT_EQ(every.CheckException(matched, c.item, c.target), Result::kSuccess) << c.item << " " << c.target;
        EXPECT_EQ(matched, c.matched) << c.item << " " << c.target;
    }
    Messages();

    matched = true;
    // Index 100 is one past the last item: it is refused, and _rbMatched is set to false.
    EXPECT_EQ(data.CheckException(matched, 100, "http://b.example/x/y"), Result::kInvalidArgument);
    EXPECT_FALSE(matched);
    EXPECT_EQ(Messages(),
              (Lines{u"*** CPrivacyGlobalData::CheckException() - _dwItemIndex was over max value. [0x00000064]"}));
}

// ---------------------------------------------------------------------------------------------
// Threads

TEST_F(PrivacyGlobalDataTest, ConcurrentStoresAndReadsNeverSeeATornConfiguration) {
    // Closes the log, so the threads write no lines to the recorder.
    LogRecorder::CloseLog();
    // Writer w stores 2 + w items, every text tagged with w; a reader must see one whole set.
    constexpr int kWriters = 3, kReaders = 2, kRounds = 8;
    // A seed store, so readers never find the key without items.
    ASSERT_EQ(Store({{u"seed", u"seed text"}}), Result::kSuccess);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
        threads.emplace_back([&, w] {
            for (int r = 0; r < kRounds; ++r) {
                std::vector<Item> items;
                // Writer w's items all share one name, e.g. writer 2 stores four items each named
                // w02.
                for (int i = 0; i < 2 + w; ++i) items.push_back({Slot(u"w", w), Slot(u"text of writer ", w)});
                if (Store(items) != Result::kSuccess) ++failures;
            }
        });
    for (int rd = 0; rd < kReaders; ++rd)
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds * 2; ++r) {
                CPrivacyGlobalData data(&m_scan);
                // A read that fails or finds no items counts as a failure.
                if (data.GetScanKeyword() != Result::kSuccess) {
                    ++failures;
                    continue;
                }
                const auto& v = data.m_vViewData;
                if (v.empty()) {
                    ++failures;
                    continue;
                }
                const std::u16string tag = v[0].m_szItemName;
                // The expected count follows from the name: seed means 1, and w0w means 2 + w, w
                // being the last digit.
                size_t expected = tag == u"seed" ? 1 : size_t(2 + (tag.back() - u'0'));
                bool whole = v.size() == expected;
                // Every item must carry the first item's name; a mix would mean the read saw parts
                // of two stores.
                for (const auto& item : v) whole = whole && item.m_szItemName == tag;
                if (!whole) ++failures;
            }
        });
    for (auto& t : threads) t.join();
    // Every read seeing a whole set depends on StoreScanKeyword and GetScanKeyword both holding
    // PrivacyConfigurationLock.
    EXPECT_EQ(failures.load(), 0);
}
