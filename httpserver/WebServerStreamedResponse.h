#pragma once
// A response whose body comes from a block, one piece per call: a non-empty
// piece, an empty piece at the end, or none on failure. The length is unknown,
// so the body goes out with chunked transfer coding.
#include <functional>
#include <memory>
#include <string>

#include "httpserver/WebServerResponse.h"

class WebServerStreamedResponse : public WebServerResponse {
public:
    using StreamBlock = std::function<std::optional<WebServerData>(WebServerError* error)>;
    // Calls the completion, now or later and on any thread, with the next piece.
    using AsyncStreamBlock = std::function<void(AsyncReadCompletion completion)>;

    static std::shared_ptr<WebServerStreamedResponse> responseWithContentType(const std::string& contentType,
                                                                              StreamBlock block);
    static std::shared_ptr<WebServerStreamedResponse> responseWithContentType(const std::string& contentType,
                                                                              AsyncStreamBlock block);

    WebServerStreamedResponse(const std::string& contentType, AsyncStreamBlock block);

    bool supportsAsyncRead() const override { return true; }
    void asyncReadDataWithCompletion(AsyncReadCompletion completion) override;
    // The synchronous form waits for the block's completion, so a body encoder
    // (which reads its source synchronously) can sit in front of this response.
    std::optional<WebServerData> readData(WebServerError* error) override;
    std::string description() const override;

private:
    AsyncStreamBlock _block;
};
