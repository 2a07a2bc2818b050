// What the "ScanScope" bits add to an HTTP request's scan data (SrvFrwk_ScanScope.h): the
// target, the headers, the host name, the decoded multipart parts and the text of office
// documents. Each piece is appended to the caller's text after a line feed, so no match spans
// two pieces. Nothing here logs: the pieces are the request's data.
//
// Threads: plain functions over caller-owned data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace PrivacyScope {

// The path and the whole query of _url (origin or absolute form), percent-decoded, "+" in the
// query read as a space.
void AppendTarget(std::string_view _url, std::string& _rOut);

// The names and values of the header lines _vLines, but those of kUnscannedHeaders; a Basic
// authorization decoded, a cookie's pairs split into names and values, values holding "%" also
// percent-decoded.
void AppendHeaders(const std::vector<std::string>& _vLines, std::string& _rOut);

// The host names of the Host lines of _vLines and of _url's authority (each once, port left
// out), as given and with their labels joined by ".", "-", " " and nothing.
void AppendHost(const std::vector<std::string>& _vLines, std::string_view _url, std::string& _rOut);

// The readings a body's Content-Type lines allow: each value as a whole and, for a
// comma-separated one, each of its elements (origins differ: some take the first line, some
// the last, some join them with commas).
std::vector<std::string> ContentTypeReadings(const std::vector<std::string>& _vValues);

// The parts (_dwScope & kParts) and office documents (& kDocuments) of the body _body under
// the readings _vTypes. 0; kDecodedTooLarge when a document inflates past the body cap or the
// pieces together grow past it.
int32_t AppendBody(std::string_view _body, const std::vector<std::string>& _vTypes, uint32_t _dwScope,
                   std::string& _rOut);

}  // namespace PrivacyScope
