/*
 * Defines the header-name ordering by delegating to the platform's case-ignoring comparison.
 */
#include "httpserver/WebServerTypes.h"

#include <algorithm>

#include "platform/core/Text.h"

bool WebServerCaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const noexcept {
    return platform::LessIgnoringCase(a, b);
}
