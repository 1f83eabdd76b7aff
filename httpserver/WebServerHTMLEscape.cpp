/*
 * Forwards HTML escaping unchanged to the platform text library's EscapeHtml.
 */
#include "httpserver/WebServerHTMLEscape.h"

#include "platform/core/Text.h"

std::string WebServerEscapeHTML(std::string_view text) { return platform::EscapeHtml(text); }
