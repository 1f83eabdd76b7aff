/*
 * Builds a handler by moving both blocks into const fields, unchangeable afterward.
 */
#include "httpserver/WebServerHandler.h"

WebServerHandler::WebServerHandler(WebServerMatchBlock matchBlock, WebServerAsyncProcessBlock asyncProcessBlock)
    : _matchBlock(std::move(matchBlock)), _asyncProcessBlock(std::move(asyncProcessBlock)) {}
