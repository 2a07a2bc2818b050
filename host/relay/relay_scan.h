// What the WebSocket relay decides about one message a browser sends: the message is handed to
// the provider as an instant message (the site as its recipient) and either goes on to the
// origin unchanged or is held. No socket or protocol types here, so the relay, its tests and the
// fuzz target share it.
//
// Thread rules: Check may be called from many threads at once; Reload waits until the scans in
// progress are done and holds new ones until the provider runs again.
#pragma once

#include <memory>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace host {
class ProviderHost;
}

namespace relay {

// The text scanned for a message. A text message is UTF-8 (the protocol library has checked it).
// A binary one is read as UTF-8 when it is valid UTF-8, else one character per byte (so the
// ASCII digits of a number inside any binary framing are still seen).
std::u16string MessageText(std::string_view _bytes, bool _binary);
bool ValidUtf8(std::string_view _bytes);

// The answer about one message. held: it must not reach the origin; item names what was found
// (empty when the message was refused because it could not be checked, see failure).
struct Verdict {
    bool held = false;
    std::string item;
    std::string failure;
};

// The provider cannot be loaded or started; what() is one line with the result code.
class ScannerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Scanner {
public:
    // Loads and starts the provider at _modulePath (absolute). Throws ScannerError.
    explicit Scanner(const std::string& _modulePath);
    ~Scanner();
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // Scans one message sent towards _site ("chat.example"). A message the provider could not
    // check is held, never let through.
    Verdict Check(std::string_view _site, std::string_view _bytes, bool _binary);
    // Starts the provider again so it reads the stored configuration (items, character sets,
    // variants) anew. Returns the start's result code (0 when it runs).
    long Reload();

private:
    std::shared_mutex m_lock;
    std::unique_ptr<host::ProviderHost> m_provider;
};

}  // namespace relay
