// The block page: the HTML a browser is shown after the provider redirected a request that
// carried a private text. It names the kind of information stopped (the "rulename" parameter)
// and speaks the locale's language where a translation exists, English otherwise.
#pragma once

#include <string>
#include <string_view>

namespace host {

// The query parameter _name of _url ("rulename" of "...?Locale=en-US&rulename=Phone"),
// percent-decoded ("+" is a space); empty when absent.
std::string QueryParameter(std::string_view _url, std::string_view _name);

// &, <, >, " and ' as character references.
std::string HtmlEscape(std::string_view _text);

// The page for the block-page URL _url as the browser requested it (its "Locale" and
// "rulename" parameters are read from it). UTF-8.
std::string RenderBlockPage(std::string_view _url);

// True when _url is the block page at _blockPageUrl: same host and path, over http or https
// (case of scheme and host ignored), whatever the query.
bool IsBlockPageRequest(std::string_view _url, std::string_view _blockPageUrl);

}  // namespace host
