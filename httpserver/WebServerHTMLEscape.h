#pragma once
// Escaping of text placed into HTML pages that the server writes (directory
// listings, error pages), so that names and messages from the outside can
// never become markup.
#include <string>
#include <string_view>

// "&", "<", ">", double and single quotes as character references; safe both
// as element content and inside a quoted attribute value.
std::string WebServerEscapeHTML(std::string_view text);
