/*
 * Tests the converter and the EncryptData/DecryptData helpers against a key setting installed for
 * each test, checking results, error codes and the exact "***" lines written to the debug log. The
 * fixture installs the setting and opens a log recorder in SetUp, and closes and removes both in
 * TearDown. Failures() drains the recorded failure lines so each case sees only its own. The cases
 * cover the stored format, vector handling, refused input, key reading, setting errors, cipher
 * creation, the checks in Initialize and ConvertData, stream mode and concurrent use.
 */
#include "framework/Common/Frwk_CipherConverter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/pal/tests/test_support.h"
#include "common/VxCommon/VxComn_String.h"
#include "common/VxCommon/tests/log_recorder.h"
#include "common/pal/protected_setting.h"
#include "common/pal/tests/protected_setting_support.h"
#include "framework/Common/Frwk_CipherKeys.h"
#include "framework/Common/tests/test_key_setting.h"

using Frwk::Cryptograph::CipherConverter;
using Frwk::Cryptograph::CipherKeys;
using Frwk::Cryptograph::CipherKeySetting;
using VxCommon::ByteArray;
using vxtest::LogRecorder;
using Bytes = std::vector<BYTE>;

namespace {

constexpr DWORD kEncrypt = Frwk::Cryptograph::kDirectionEncrypt;
constexpr DWORD kDecrypt = Frwk::Cryptograph::kDirectionDecrypt;
constexpr DWORD kRijndael = Frwk::Cryptograph::kCipherTypeRijndael;
constexpr DWORD kCbc = 1;

Bytes Hex(std::string_view _text) { return vxtest::FromHex(_text); }

// Gives the bytes first, first+1, ... wrapping at 256; for example, Counting(3, 0xFE) gives FE FF
// 00.
Bytes Counting(size_t _n, BYTE _first = 0) {
    Bytes b(_n);
    for (size_t i = 0; i < _n; ++i) b[i] = static_cast<BYTE>(_first + i);
    return b;
}

// An array with no data yields an empty vector instead of building one from null pointers.
Bytes Contents(const ByteArray& _a) {
    return _a.GetData() ? Bytes(_a.GetData(), _a.GetData() + _a.GetLength()) : Bytes();
}

class CipherConverterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The setting must be in place before any key is read; an ASSERT in SetUp stops the test
        // if it cannot be installed.
        ASSERT_TRUE(m_setting.Install("cipher"));
        ASSERT_TRUE(LogRecorder::OpenLog(0xFFFFFFFF));
    }
    void TearDown() override {
        LogRecorder::CloseLog();
        m_setting.Remove();
    }

    // The failure lines written since the last call.
    std::vector<std::u16string> Failures() {
        std::vector<std::u16string> failures;
        // Only lines starting with "***" count as failures. Clearing afterwards means the next
        // call sees only newer lines.
        for (const auto& m : m_recorder.Messages())
            if (m.rfind(u"***", 0) == 0) failures.push_back(m);
        m_recorder.Clear();
        return failures;
    }

    // An empty vector is passed as null with size 0, which is how the helpers see a missing source
    // or vector. The cipher type Rijndael and mode kCbc are fixed for both helpers.
    bool Encrypt(ByteArray& _out, const Bytes& _plain, DWORD _keyType, DWORD* _error, const Bytes& _iv = {}) {
        return Frwk::Cryptograph::EncryptData(_out, _plain.empty() ? nullptr : _plain.data(), _plain.size(), _keyType,
                                              kRijndael, kCbc, _iv.empty() ? nullptr : _iv.data(), _iv.size(), _error);
    }
    bool Decrypt(ByteArray& _out, const Bytes& _cipher, DWORD _keyType, DWORD* _error, const Bytes& _iv = {}) {
        return Frwk::Cryptograph::DecryptData(_out, _cipher.empty() ? nullptr : _cipher.data(), _cipher.size(),
                                              _keyType, kRijndael, kCbc, _iv.empty() ? nullptr : _iv.data(), _iv.size(),
                                              _error);
    }

    vxtest::TestKeySetting m_setting;
    // Declared after m_setting, so members initialise in order and the reference binds to a
    // setting that is already constructed.
    const CipherKeys& m_keys = m_setting.Keys();
    LogRecorder m_recorder;
};

using Lines = std::vector<std::u16string>;

TEST_F(CipherConverterTest, EncryptAndDecryptKeepTheStoredFormat) {
    struct Case {
        const char* name;
        Bytes plain;
        const char* cipher;  // AES-128-CBC, zero vector, key type 2
    };
    // Case two shares the first 32 cipher bytes with case one, because in CBC the first two output
    // blocks depend only on the vector and the first two plain blocks. The 33rd byte adds a padded
    // third block.
    const Case kCases[] = {
        {"32 bytes: no padding block", Counting(32),
         "50fe67cc996d32b6da0937e99bafec60359e6e3515b4f10112306f7aef739f45"},
        {"33 bytes: padded to 48", Counting(33),
         "50fe67cc996d32b6da0937e99bafec60359e6e3515b4f10112306f7aef739f45"
         "d01b7e3bbd0d010944bea6e29d1a39bd"},
    };
    for (const auto& c : kCases) {
        ByteArray cipher;
        // Starts at 99 so the check below shows that a success writes 0.
        DWORD error = 99;
        ASSERT_TRUE(Encrypt(cipher, c.plain, 2, &error)) << c.name;
        EXPECT_EQ(error, 0u);
        EXPECT_EQ(Contents(cipher), Hex(c.cipher)) << c.name;
        EXPECT_EQ(cipher.GetSizeOfArray(), cipher.GetLength());

        ByteArray plain;
        ASSERT_TRUE(Decrypt(plain, Contents(cipher), 2, &error)) << c.name;
        EXPECT_EQ(Contents(plain), c.plain) << c.name;
    }
    // Successful calls must write no failure lines at all.
    EXPECT_EQ(Failures(), Lines{});

    // Another key type gives another cipher text.
    ByteArray other;
    ASSERT_TRUE(Encrypt(other, Counting(32), 6, nullptr));
    EXPECT_NE(Contents(other), Hex(kCases[0].cipher));
}

// Deciphering with a vector other than the one used to encipher changes only the first plain
// block, by XOR with the vector difference. Here that difference is the vector itself, since
// enciphering used the zero vector.
TEST_F(CipherConverterTest, VectorsChangeOnlyTheFirstBlockOfDecryption) {
    ByteArray cipher;
    ASSERT_TRUE(Encrypt(cipher, Counting(48), 2, nullptr));
    const Bytes iv = Hex("000102030405060708090a0b0c0d0e0f");
    ByteArray plain;
    ASSERT_TRUE(Decrypt(plain, Contents(cipher), 2, nullptr, iv));
    Bytes expected = Counting(48);
    for (size_t i = 0; i < 16; ++i) expected[i] ^= iv[i];
    EXPECT_EQ(Contents(plain), expected);

    // A vector given to EncryptData starts the chaining, so the pair round-trips with it.
    ByteArray withVector;
    // 40 bytes pad to 48, the same length as the 48-byte text enciphered without a vector, so the
    // blocks can be compared one by one.
    ASSERT_TRUE(Encrypt(withVector, Counting(40), 2, nullptr, iv));
    const Bytes withoutVector = Contents(cipher);
    ASSERT_EQ(withVector.GetLength(), 48u);
    for (size_t block = 0; block < 3; ++block) {
        EXPECT_NE(Bytes(withVector.GetData() + 16 * block, withVector.GetData() + 16 * block + 16),
                  Bytes(withoutVector.begin() + 16 * block, withoutVector.begin() + 16 * block + 16))
            << "the vector reaches every block through the chaining, block " << block;
    }
    ByteArray back;
    ASSERT_TRUE(Decrypt(back, Contents(withVector), 2, nullptr, iv));
    EXPECT_EQ(Contents(back), Counting(40));
}

TEST_F(CipherConverterTest, OneCallHelpersRefuseBadInput) {
    // A destination that already holds data; the last case uses it to show that a refused Create
    // leaves it unchanged.
    ByteArray filled(Counting(4).data(), 4);
    struct Case {
        const char* name;
        bool decrypt;
        Bytes data;
        DWORD keyType;
        ByteArray* destination;
        DWORD error;
        Lines failures;
    };
    ByteArray fresh[6];
    // Each case expects an error and the exact failure lines. A key-type error gives two lines:
    // CreateKey's with the code in decimal, and the helper's with the same code in hex (0x32 is
    // 50). In the last case, 0x1392 is 5010.
    const Case kCases[] = {
        {"decrypt 20 bytes",
         true,
         Counting(20),
         2,
         &fresh[0],
         160,
         {u"*** CipherConverter::ConvertData() - _cCipherString.GetSizeOfArray() is invalid. "
          u"[20]"}},
        {"key type 0",
         false,
         Counting(16),
         0,
         &fresh[1],
         50,
         {u"*** CipherConverter::CreateKey() - Specified key type was not supproted. [0]",
          u"*** CipherConverter::Initialize() - CipherConverter::CreateKey() failed. "
          u"[0x00000032]"}},
        {"key type 8",
         true,
         Counting(16),
         8,
         &fresh[2],
         50,
         {u"*** CipherConverter::CreateKey() - Specified key type was not supproted. [8]",
          u"*** CipherConverter::Initialize() - CipherConverter::CreateKey() failed. "
          u"[0x00000032]"}},
        {"no plain text",
         false,
         {},
         2,
         &fresh[3],
         160,
         {u"*** CipherConverter::EncryptData() - _lpcbyBufferPlain or _nNumberOfBytesPlain was "
          u"invalid."}},
        {"no cipher text",
         true,
         {},
         2,
         &fresh[4],
         160,
         {u"*** CipherConverter::DecryptData() - _lpcbyBufferCipher or _nNumberOfBytesCipher was "
          u"invalid."}},
        {"filled destination",
         false,
         Counting(16),
         2,
         &filled,
         5010,
         {u"*** CipherConverter::ConvertData() - _cDestination.Create() failed. [0x00001392]"}},
    };
    for (const auto& c : kCases) {
        DWORD error = 0;
        const bool ok = c.decrypt ? Decrypt(*c.destination, c.data, c.keyType, &error)
                                  : Encrypt(*c.destination, c.data, c.keyType, &error);
        EXPECT_FALSE(ok) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(Failures(), c.failures) << c.name;
    }
    EXPECT_EQ(Contents(filled), Counting(4)) << "a refused destination is left as it was";
    // None of the refused fresh destinations received any data.
    for (const auto& f : fresh) EXPECT_EQ(f.GetData(), nullptr);

    // A cipher text whose plain text was only padding deciphers to nothing, which the
    // destination cannot hold.
    ByteArray padOnly;
    // 16 bytes of 0x10 are already whole blocks, so they encipher to 16 bytes with no extra block.
    // Deciphering then takes the whole block as a padding tail and leaves 0 bytes, which Create
    // refuses with 160 (0xa0).
    ASSERT_TRUE(Encrypt(padOnly, Bytes(16, 0x10), 2, nullptr));
    ByteArray empty;
    DWORD error = 0;
    EXPECT_FALSE(Decrypt(empty, Contents(padOnly), 2, &error));
    EXPECT_EQ(error, 160u);
    EXPECT_EQ(Failures(), Lines{u"*** CipherConverter::ConvertData() - _cDestination.Create() failed. [0x000000a0]"});
}

TEST_F(CipherConverterTest, CreateKeyReadsTheSettingForEachKeyType) {
    // Indexed by key type; slot 0 stays unused.
    Bytes seen[8];
    for (DWORD type = 1; type <= 7; ++type) {
        ByteArray key(Counting(3).data(), 3);  // emptied first
        DWORD error = 99;
        ASSERT_TRUE(CipherConverter::CreateKey(key, type, &error)) << type;
        EXPECT_EQ(error, 0u);
        ASSERT_EQ(key.GetLength(), 16u);
        seen[type] = Contents(key);
        EXPECT_EQ(seen[type], Bytes(m_keys.Key(type), m_keys.Key(type) + 16)) << type;
        // Each key type must give a key different from every earlier one.
        for (DWORD other = 1; other < type; ++other) EXPECT_NE(seen[type], seen[other]);
    }
    // 0 and 8 lie just outside the valid range 1 to 7, and 0xFFFFFFFF is the largest DWORD.
    for (DWORD type : {0u, 8u, 0xFFFFFFFFu}) {
        ByteArray key(Counting(3).data(), 3);
        DWORD error = 0;
        EXPECT_FALSE(CipherConverter::CreateKey(key, type, &error));
        EXPECT_EQ(error, 50u);
        EXPECT_EQ(key.GetData(), nullptr) << "the key is emptied before the type is checked";
    }
    // One failure line per refused type, all from CreateKey, since it is called directly here and
    // not through a helper.
    EXPECT_EQ(Failures().size(), 3u);
}

TEST_F(CipherConverterTest, MissingOrBrokenSettingFailsWithoutFallback) {
    const std::u16string missing = m_setting.Location() + u".absent";
    const std::u16string broken = m_setting.Location() + u".broken";
    // A setting that exists, but whose content the reader rejects as malformed.
    const std::string brokenText = "1=00\n";
    ASSERT_EQ(pal::CreateProtectedSetting(broken, brokenText.data(), brokenText.size()), 0u);
    struct Case {
        std::u16string path;
        DWORD error;
        std::u16string readLine;
    };
    const Case kCases[] = {
        {missing, 2,
         u"*** CipherKeySetting::Read() - The key setting does not exist; run the key setup. [2] " + missing},
        {broken, 13, u"*** CipherKeySetting::Read() - The key setting is malformed. [13] " + broken},
    };
    for (const auto& c : kCases) {
        // Setting the location variable changes the path that CipherKeySetting::Location()
        // returns, so each case points key reading at its own file.
        ASSERT_EQ(pal::SetEnvironmentValue(CipherKeySetting::kLocationVariable, c.path), 0u);
        ByteArray cipher;
        DWORD error = 0;
        EXPECT_FALSE(Encrypt(cipher, Counting(16), 2, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(cipher.GetData(), nullptr);
        std::u16string code;
        VxCommon::String::Format(code, u"[%d]", c.error);
        std::u16string hex;
        VxCommon::String::Format(hex, u"[0x%08x]", c.error);
        // Three lines in order: the reader's, CreateKey's with the code in decimal, and the
        // helper's with the same code in hex.
        EXPECT_EQ(Failures(),
                  (Lines{c.readLine, u"*** CipherConverter::CreateKey() - The key setting could not be read. " + code,
                         u"*** CipherConverter::Initialize() - CipherConverter::CreateKey() failed. " + hex}));
    }
}

TEST_F(CipherConverterTest, CreateCipherChecks) {
    std::unique_ptr<CipherConverter::Cipher> cipher;
    DWORD error = 0;
    // A null pointer is refused first (160), then the unknown type 1 (50), with the pointer left
    // empty.
    EXPECT_FALSE(CipherConverter::CreateCipher(nullptr, kRijndael, &error));
    EXPECT_EQ(error, 160u);
    EXPECT_FALSE(CipherConverter::CreateCipher(&cipher, 1, &error));
    EXPECT_EQ(error, 50u);
    EXPECT_EQ(cipher, nullptr);
    ASSERT_TRUE(CipherConverter::CreateCipher(&cipher, kRijndael, &error));
    EXPECT_EQ(error, 0u);
    ASSERT_NE(cipher, nullptr);
    // A new Rijndael reports a 16-byte key length before it is initialised.
    EXPECT_EQ(cipher->GetKeyLength(), 16u);
    DWORD cipherError = 0;
    // An idle cipher refuses UnInitialize with 1, which shows that CreateCipher returns the cipher
    // without initialising it.
    EXPECT_FALSE(cipher->UnInitialize(&cipherError)) << "a new cipher is idle";
    EXPECT_EQ(cipherError, 1u);
    // Refused with 183 because the pointer already holds a cipher.
    EXPECT_FALSE(CipherConverter::CreateCipher(&cipher, kRijndael, &error));
    EXPECT_EQ(error, 183u);
    CipherConverter::DeleteCipher(cipher);
    EXPECT_EQ(cipher, nullptr);
    EXPECT_EQ(Failures(), (Lines{u"*** CipherConverter::CreateCipher() - _ppCipher was invalid.",
                                 u"*** CipherConverter::CreateCipher() - Specified cipher type was not supported. [1]",
                                 u"*** CipherConverter::CreateCipher() - *_ppCipher has already existed."}));
}

// Each case pairs a failing check with a later one, so the expected error shows which check runs
// first.
TEST_F(CipherConverterTest, InitializeChecksInOrder) {
    const Bytes key = Counting(32);
    struct Case {
        const char* name;
        const BYTE* key;
        size_t keyLength;
        DWORD cipherType;
        DWORD error;
        std::u16string failure;
    };
    const Case kCases[] = {
        {"null key", nullptr, 16, kRijndael, 160,
         u"*** CipherConverter::Initialize() - _lpcbyKey or _nNumberOfBytesKey was invalid."},
        {"empty key, bad type", key.data(), 0, 5, 160,
         u"*** CipherConverter::Initialize() - _lpcbyKey or _nNumberOfBytesKey was invalid."},
        {"bad type, bad length", key.data(), 24, 5, 50,
         u"*** CipherConverter::Initialize() - Specified cipher type was not supported."},
        {"24-byte key", key.data(), 24, kRijndael, 160,
         u"*** CipherConverter::Initialize() - _nNumberOfBytesKey was not the same as key size. "
         u"[24][16]"},
        {"32-byte key", key.data(), 32, kRijndael, 160,
         u"*** CipherConverter::Initialize() - _nNumberOfBytesKey was not the same as key size. "
         u"[32][16]"},
    };
    for (const auto& c : kCases) {
        CipherConverter converter;
        DWORD error = 0;
        EXPECT_FALSE(converter.Initialize(c.key, c.keyLength, c.cipherType, kCbc, nullptr, 0, &error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(Failures(), Lines{c.failure}) << c.name;
        ByteArray out;
        // A failed Initialize leaves the object uninitialised, so ConvertData refuses with 1.
        EXPECT_FALSE(converter.ConvertData(kEncrypt, out, key.data(), 16, &error)) << c.name << ": not initialised";
        EXPECT_EQ(error, 1u);
        // Discards ConvertData's failure line so the next case starts with an empty log.
        Failures();
    }

    // A second Initialize is refused and leaves the first key in place.
    CipherConverter converter;
    // Key type 2 with the zero vector, so the output must match the 32-byte known answer from the
    // format test.
    ASSERT_TRUE(converter.Initialize(m_keys.Key(2), 16, kRijndael, kCbc, nullptr, 0, nullptr));
    DWORD error = 0;
    // Refused at m_cKey.Create with 5010 (0x1392), before anything is wiped.
    EXPECT_FALSE(converter.Initialize(key.data(), 16, kRijndael, kCbc, nullptr, 0, &error));
    EXPECT_EQ(error, 5010u);
    EXPECT_EQ(Failures(), Lines{u"*** CipherConverter::Initialize() - this->m_cKey.Create() failed. [0x00001392]"});
    ByteArray out;
    ASSERT_TRUE(converter.ConvertData(kEncrypt, out, Counting(32).data(), 32, &error));
    // Getting the same bytes as the format test shows the first key is still in use.
    EXPECT_EQ(Contents(out), Hex("50fe67cc996d32b6da0937e99bafec60359e6e3515b4f10112306f7aef739f45"));
}

TEST_F(CipherConverterTest, ConvertDataChecksAndReuse) {
    CipherConverter converter;
    const Bytes iv = Counting(8, 0xF0);  // completed with zero bytes by the cipher
    ASSERT_TRUE(converter.Initialize(m_keys.Key(2), 16, kRijndael, kCbc, iv.data(), iv.size(), nullptr));
    const Bytes source = Counting(20);
    struct Case {
        const char* name;
        DWORD direction;
        const BYTE* source;
        size_t length;
        DWORD error;
        std::u16string failure;
    };
    const Case kCases[] = {
        {"null source", kEncrypt, nullptr, 16, 160,
         u"*** CipherConverter::ConvertData() - _lpbyBufferSource or _nNumberOfBytesSource was "
         u"invalid."},
        {"empty source", kEncrypt, source.data(), 0, 160,
         u"*** CipherConverter::ConvertData() - _lpbyBufferSource or _nNumberOfBytesSource was "
         u"invalid."},
        {"direction 2", 2, source.data(), 16, 160, u"*** CipherConverter::ConvertData() - _eDirection is invalid. [2]"},
        {"cipher text of 20 bytes", kDecrypt, source.data(), 20, 160,
         u"*** CipherConverter::ConvertData() - _cCipherString.GetSizeOfArray() is invalid. [20]"},
    };
    for (const auto& c : kCases) {
        ByteArray out;
        DWORD error = 0;
        // Each refusal must also leave out with no data.
        EXPECT_FALSE(converter.ConvertData(c.direction, out, c.source, c.length, &error)) << c.name;
        EXPECT_EQ(error, c.error) << c.name;
        EXPECT_EQ(Failures(), Lines{c.failure}) << c.name;
        EXPECT_EQ(out.GetData(), nullptr) << c.name;
    }

    // Each call chains from the vector again, so two conversions give the same bytes.
    ByteArray first, second, plain;
    ASSERT_TRUE(converter.ConvertData(kEncrypt, first, source.data(), 20, nullptr));
    ASSERT_TRUE(converter.ConvertData(kEncrypt, second, source.data(), 20, nullptr));
    // 20 bytes round up to 32.
    EXPECT_EQ(first.GetLength(), 32u);
    // Identical output shows the chaining restarts from the vector on each call.
    EXPECT_EQ(Contents(first), Contents(second));
    ASSERT_TRUE(converter.ConvertData(kDecrypt, plain, first.GetData(), 32, nullptr));
    EXPECT_EQ(Contents(plain), source);

    EXPECT_TRUE(converter.UnInitialize());
    EXPECT_TRUE(converter.UnInitialize()) << "uninitialising twice is harmless";
    ByteArray after;
    DWORD error = 0;
    // After UnInitialize the object is back in the uninitialised state and refuses with 1.
    EXPECT_FALSE(converter.ConvertData(kEncrypt, after, source.data(), 20, &error));
    EXPECT_EQ(error, 1u);
    EXPECT_EQ(Failures(), Lines{u"*** CipherConverter::ConvertData() - this->m_pCipher was invalid "
                                u"or this instance was not "
                                u"initialized."});
}

TEST_F(CipherConverterTest, CipherRefusalsComeThrough) {
    CipherConverter converter;
    ASSERT_TRUE(converter.Initialize(m_keys.Key(1), 16, kRijndael, 3, nullptr, 0, nullptr))
        << "mode is the cipher's to check";
    ByteArray out;
    DWORD error = 0;
    // The cipher refuses mode 3 in its own Initialize with 87 (0x57), and ConvertData passes that
    // code through.
    EXPECT_FALSE(converter.ConvertData(kEncrypt, out, m_keys.Key(1), 16, &error));
    EXPECT_EQ(error, 87u);
    EXPECT_EQ(Failures(), Lines{u"*** CipherConverter::ConvertData() - pCipher->Initialize() failed. [0x00000057]"});
}

TEST_F(CipherConverterTest, StreamModeKeepsTheLength) {
    CipherConverter converter;
    // Mode 2 is used as the stream mode: the length checks below only pass if ConvertData treats
    // it as CFB1.
    ASSERT_TRUE(converter.Initialize(m_keys.Key(3), 16, kRijndael, 2, nullptr, 0, nullptr));
    // 1, 20 and 33 bytes are not whole blocks, so a block mode would have grown them.
    for (size_t length : {1u, 20u, 33u}) {
        const Bytes source = Counting(length, 0x41);
        ByteArray cipher, plain;
        ASSERT_TRUE(converter.ConvertData(kEncrypt, cipher, source.data(), length, nullptr)) << length;
        EXPECT_EQ(cipher.GetLength(), length);
        EXPECT_NE(Contents(cipher), source);
        ASSERT_TRUE(converter.ConvertData(kDecrypt, plain, cipher.GetData(), length, nullptr)) << length;
        EXPECT_EQ(Contents(plain), source);
    }
}

// Every call builds its own converter and cipher and reads the setting afresh.
TEST_F(CipherConverterTest, ConcurrentCallsDoNotInterfere) {
    // The recorder is closed so no log lines are collected from the worker threads; only the
    // results are checked.
    LogRecorder::CloseLog();
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &mismatches] {
            for (int i = 0; i < 100; ++i) {
                // Lengths run from 1 to 90 and the first byte differs per thread, so the threads
                // work on different data at the same time.
                const Bytes plain = Counting(static_cast<size_t>(1 + (t * 37 + i) % 90), static_cast<BYTE>(t));
                // Key types cycle through 1 to 7, so the threads read different keys from the
                // setting concurrently.
                const DWORD keyType = 1 + static_cast<DWORD>((t + i) % 7);
                ByteArray cipher, back;
                // A failed call or a round trip that does not give back the plain text counts as a
                // mismatch; the counter is atomic because every thread increments it.
                if (!Frwk::Cryptograph::EncryptData(cipher, plain.data(), plain.size(), keyType, kRijndael, kCbc,
                                                    nullptr, 0, nullptr) ||
                    !Frwk::Cryptograph::DecryptData(back, cipher.GetData(), cipher.GetLength(), keyType, kRijndael,
                                                    kCbc, nullptr, 0, nullptr) ||
                    Contents(back) != plain)
                    ++mismatches;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
