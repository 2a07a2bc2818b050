// The block page: the HTML a browser is shown after the provider redirected a request that
// carried a private text. It names the kind of information stopped (the "rulename" parameter)
// when that is the name of a current item, a generic text otherwise (any link can carry any
// "rulename"), and speaks the locale's language where a translation exists, English otherwise.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace host {

// The query parameter _name of _url ("rulename" of "...?Locale=en-US&rulename=Phone"),
// percent-decoded ("+" is a space); empty when absent.
std::string QueryParameter(std::string_view _url, std::string_view _name);

// &, <, >, " and ' as character references.
std::string HtmlEscape(std::string_view _text);

// The page for the block-page URL _url as the browser requested it (its "Locale" and
// "rulename" parameters are read from it); "rulename" is shown only when it is one of
// _itemNames (UTF-8). UTF-8.
std::string RenderBlockPage(std::string_view _url, const std::vector<std::string>& _itemNames);

// True when _url is the block page at _blockPageUrl: same host and path, over http or https
// (case of scheme and host ignored), whatever the query.
bool IsBlockPageRequest(std::string_view _url, std::string_view _blockPageUrl);

}  // namespace host
