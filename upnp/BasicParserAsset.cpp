/*
 * Stores the path and both callbacks, each of which may be empty, and starts with an empty text
 * cache.
 */
#include "upnp/BasicParserAsset.h"

namespace upnp {

BasicParserAsset::BasicParserAsset(std::vector<std::string> path, StringValueCallback setStringValueFunction,
                                   ElementCallback callFunction)
    : mPath(std::move(path)),
      mFunction(std::move(callFunction)),
      mStringValueFunction(std::move(setStringValueFunction)) {}

}  // namespace upnp
