/*
 * Gives an argument's envelope bytes: escaped text, or pre-escaped text unchanged.
 */
#include "upnp/SoapArgument.h"

#include "upnp/UPnPExtentions.h"

namespace upnp {

std::string SoapArgument::xmlText() const { return mPreEscaped ? mText : XMLEscape(mText); }

}  // namespace upnp
