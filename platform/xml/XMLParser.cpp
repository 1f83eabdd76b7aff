/*
 * Wraps expat as an event parser that calls a delegate. parse() creates a fresh expat parser and
 * registers static callbacks, which reach Impl through expat's user-data pointer. It then feeds
 * the stored text in slices. Impl holds the text, the options, the nesting depth and the flags
 * that callbacks set before they stop expat; after the loop parse() reads those flags to choose
 * the XMLError. The delegate gets parserDidStartDocument, then element and text events, and last
 * either parserDidEndDocument or, unless aborted, parserParseErrorOccurred.
 */
#include "platform/xml/XMLParser.h"

#include <expat.h>

#include <algorithm>
#include <climits>

namespace platform {

namespace {

// Keeps the text after the last colon: "s:Envelope" gives "Envelope". expat is created without
// namespace handling, so prefixed names reach the callbacks as written.
std::string_view LocalName(std::string_view name) {
    const auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Matches the default declaration and any prefixed one.
bool IsNamespaceDeclaration(std::string_view name) { return name == "xmlns" || name.starts_with("xmlns:"); }

// Expat is fed in slices so that documents of any size fit its int lengths.
constexpr std::size_t kDefaultSliceBytes = 1 << 20;

}  // namespace

struct XMLParser::Impl {
    XMLParser* owner = nullptr;
    std::string data;
    // Bytes per XML_Parse call; setSliceBytes keeps this between 1 and kDefaultSliceBytes, so the
    // int cast in parse() stays in range.
    std::size_t sliceBytes = kDefaultSliceBytes;
    bool processNamespaces = false;
    XMLParserDelegate* delegate = nullptr;
    XML_Parser expat = nullptr;
    // Set by a callback or abortParsing just before stopping expat; parse() checks them in the
    // order doctype, depth, abort.
    bool aborted = false;
    bool stoppedForDoctype = false;
    bool stoppedForDepth = false;
    int depth = 0;
    std::optional<XMLError> error;
    // Saved at the end of parse(), since expat is freed then and lineNumber and columnNumber fall
    // back to them.
    long lastLine = 0;
    long lastColumn = 0;
    // The delegate receives references to these two members, which the next element overwrites, so
    // it must copy what it keeps.
    std::string nameBuffer;
    XMLAttributes attributes;

    void stop() {
        if (expat) XML_StopParser(expat, XML_FALSE);
    }

    static void OnStart(void* user, const XML_Char* name, const XML_Char** attrs) {
        auto* self = static_cast<Impl*>(user);
        // Depth is counted even after an abort, which keeps OnEnd's decrement balanced. The
        // element past kMaxDepth is not reported, and the stop makes XML_Parse return an error.
        if (++self->depth > kMaxDepth) {
            self->stoppedForDepth = true;
            self->stop();
            return;
        }
        if (self->aborted || !self->delegate) return;
        self->attributes.clear();
        // expat passes a null-terminated array alternating name and value.
        for (const XML_Char** a = attrs; a && a[0]; a += 2) {
            std::string_view key = a[0];
            if (self->processNamespaces && IsNamespaceDeclaration(key)) continue;
            self->attributes.insert_or_assign(std::string(key), std::string(a[1]));
        }
        std::string_view element = name;
        self->nameBuffer.assign(self->processNamespaces ? LocalName(element) : element);
        self->delegate->parserDidStartElement(*self->owner, self->nameBuffer, self->attributes);
    }

    static void OnEnd(void* user, const XML_Char* name) {
        auto* self = static_cast<Impl*>(user);
        --self->depth;
        if (self->aborted || !self->delegate) return;
        std::string_view element = name;
        self->nameBuffer.assign(self->processNamespaces ? LocalName(element) : element);
        self->delegate->parserDidEndElement(*self->owner, self->nameBuffer);
    }

    static void OnCharacters(void* user, const XML_Char* text, int length) {
        auto* self = static_cast<Impl*>(user);
        if (self->aborted || !self->delegate || length <= 0) return;
        self->delegate->parserFoundCharacters(*self->owner, std::string_view(text, static_cast<std::size_t>(length)));
    }

    // A DTD is never needed for UPnP documents and is the carrier of entity
    // expansion attacks, so its mere presence ends the parse.
    static void OnDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        auto* self = static_cast<Impl*>(user);
        self->stoppedForDoctype = true;
        self->stop();
    }

    static void OnEntityDecl(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                             const XML_Char*, const XML_Char*) {
        auto* self = static_cast<Impl*>(user);
        self->stoppedForDoctype = true;
        self->stop();
    }
};

XMLParser::XMLParser(std::string data) : _impl(std::make_unique<Impl>()) {
    _impl->owner = this;
    _impl->data = std::move(data);
}

XMLParser::~XMLParser() {
    if (_impl->expat) XML_ParserFree(_impl->expat);
}

void XMLParser::setShouldProcessNamespaces(bool process) { _impl->processNamespaces = process; }
bool XMLParser::shouldProcessNamespaces() const { return _impl->processNamespaces; }
void XMLParser::setDelegate(XMLParserDelegate* delegate) { _impl->delegate = delegate; }
XMLParserDelegate* XMLParser::delegate() const { return _impl->delegate; }

void XMLParser::setSliceBytes(std::size_t bytes) {
    _impl->sliceBytes = std::clamp<std::size_t>(bytes, 1, kDefaultSliceBytes);
}

// Works from inside a delegate callback: the flag silences further events at once and the stop
// ends XML_Parse with an error, reported as kAborted. Outside a parse only the flag is set, and
// the next parse() clears it.
void XMLParser::abortParsing() {
    _impl->aborted = true;
    _impl->stop();
}

long XMLParser::lineNumber() const {
    return _impl->expat ? static_cast<long>(XML_GetCurrentLineNumber(_impl->expat)) : _impl->lastLine;
}

long XMLParser::columnNumber() const {
    return _impl->expat ? static_cast<long>(XML_GetCurrentColumnNumber(_impl->expat)) : _impl->lastColumn;
}

const std::optional<XMLError>& XMLParser::parserError() const { return _impl->error; }

bool XMLParser::parse() {
    Impl& impl = *_impl;
    // Frees any earlier parser and resets per-run state, so the same text can be parsed again.
    if (impl.expat) XML_ParserFree(impl.expat);
    impl.error.reset();
    impl.aborted = false;
    impl.stoppedForDoctype = false;
    impl.stoppedForDepth = false;
    impl.depth = 0;
    // The encoding is fixed to UTF-8: the caller has already decoded and
    // checked the text, whatever the XML declaration claims.
    impl.expat = XML_ParserCreate("UTF-8");
    if (!impl.expat) {
        impl.error = XMLError{XML_ERROR_NO_MEMORY, "out of memory", 0, 0};
        return false;
    }
    XML_SetUserData(impl.expat, &impl);
    XML_SetElementHandler(impl.expat, &Impl::OnStart, &Impl::OnEnd);
    XML_SetCharacterDataHandler(impl.expat, &Impl::OnCharacters);
    XML_SetStartDoctypeDeclHandler(impl.expat, &Impl::OnDoctype);
    XML_SetEntityDeclHandler(impl.expat, &Impl::OnEntityDecl);
    XML_SetParamEntityParsing(impl.expat, XML_PARAM_ENTITY_PARSING_NEVER);

    if (impl.delegate) impl.delegate->parserDidStartDocument(*this);

    bool ok = true;
    std::size_t offset = 0;
    // A do-while, so empty text still reaches XML_Parse once with isFinal true and yields expat's
    // no-element error. Example: 2.5 MiB at the default size gives calls of 1, 1 and 0.5 MiB, the
    // last marked final.
    do {
        const std::size_t slice = std::min(impl.sliceBytes, impl.data.size() - offset);
        const bool last = offset + slice == impl.data.size();
        const auto status =
            XML_Parse(impl.expat, impl.data.data() + offset, static_cast<int>(slice), last ? XML_TRUE : XML_FALSE);
        offset += slice;
        if (status != XML_STATUS_OK) {
            ok = false;
            break;
        }
    } while (offset < impl.data.size());

    impl.lastLine = static_cast<long>(XML_GetCurrentLineNumber(impl.expat));
    impl.lastColumn = static_cast<long>(XML_GetCurrentColumnNumber(impl.expat));

    // Flags come before expat's error code, because a requested stop shows only as expat's generic
    // aborted error.
    if (!ok) {
        if (impl.stoppedForDoctype) {
            impl.error = XMLError{kDoctypeRefused, "document type declarations are not accepted", impl.lastLine,
                                  impl.lastColumn};
        } else if (impl.stoppedForDepth) {
            impl.error = XMLError{kTooDeep, "elements nested too deeply", impl.lastLine, impl.lastColumn};
        } else if (impl.aborted) {
            impl.error = XMLError{kAborted, "parsing aborted", impl.lastLine, impl.lastColumn};
        } else {
            const auto code = XML_GetErrorCode(impl.expat);
            const XML_LChar* text = XML_ErrorString(code);
            impl.error = XMLError{static_cast<long>(code), text ? text : "XML error", impl.lastLine, impl.lastColumn};
        }
        // An abort asked for by the delegate is its own decision, not an
        // error in the document, so it is not reported back to it.
        if (impl.delegate && !impl.aborted) impl.delegate->parserParseErrorOccurred(*this, *impl.error);
    } else if (impl.delegate) {
        impl.delegate->parserDidEndDocument(*this);
    }
    // From here lineNumber and columnNumber return the saved lastLine and lastColumn.
    XML_ParserFree(impl.expat);
    impl.expat = nullptr;
    return ok;
}

}  // namespace platform
