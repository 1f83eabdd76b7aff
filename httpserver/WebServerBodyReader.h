#pragma once
// The interface through which a response gives its body: open, pieces until an
// empty piece (the end) or none (a failure), close.
#include <functional>
#include <optional>

#include "httpserver/WebServerError.h"
#include "httpserver/WebServerTypes.h"

class WebServerBodyReader {
public:
    // Called with the next piece (empty at the end) or none and the error.
    using AsyncReadCompletion = std::function<void(std::optional<WebServerData> data, const WebServerError* error)>;

    virtual ~WebServerBodyReader() = default;
    virtual bool open(WebServerError* error) = 0;
    // A non-empty piece, an empty piece at the end, or none on failure.
    virtual std::optional<WebServerData> readData(WebServerError* error) = 0;
    // The connection is done with the body, whether it ended or not.
    virtual void close() = 0;

    // The optional asynchronous form: a reader that offers it returns true from
    // supportsAsyncRead(); the completion may run later and on any thread.
    virtual bool supportsAsyncRead() const { return false; }
    virtual void asyncReadDataWithCompletion(AsyncReadCompletion completion) {
        WebServerError error;
        auto data = readData(&error);
        // Decided before the call: the arguments are evaluated in no set
        // order, and the piece may be moved away first.
        const WebServerError* failure = data ? nullptr : &error;
        completion(std::move(data), failure);
    }
};
