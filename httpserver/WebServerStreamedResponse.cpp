/*
 * Implements the streamed response, whose one stored form is the asynchronous block. A synchronous
 * block is wrapped so it calls its completion at once, and asyncReadDataWithCompletion hands the
 * completion straight to the block. readData turns the asynchronous form back into a blocking call
 * for readers that sit in front of it.
 */
#include "httpserver/WebServerStreamedResponse.h"

#include <condition_variable>
#include <mutex>

std::shared_ptr<WebServerStreamedResponse> WebServerStreamedResponse::responseWithContentType(
    const std::string& contentType, StreamBlock block) {
    // The wrapper calls the completion on the calling thread before returning, with an error only
    // when the block returned none.
    return responseWithContentType(contentType,
                                   AsyncStreamBlock([block = std::move(block)](AsyncReadCompletion completion) {
                                       WebServerError error;
                                       auto data = block(&error);
                                       const bool failed = !data.has_value();
                                       completion(std::move(data), failed ? &error : nullptr);
                                   }));
}

std::shared_ptr<WebServerStreamedResponse> WebServerStreamedResponse::responseWithContentType(
    const std::string& contentType, AsyncStreamBlock block) {
    return std::make_shared<WebServerStreamedResponse>(contentType, std::move(block));
}

WebServerStreamedResponse::WebServerStreamedResponse(const std::string& contentType, AsyncStreamBlock block)
    : _block(std::move(block)) {
    setContentType(contentType);
}

void WebServerStreamedResponse::asyncReadDataWithCompletion(AsyncReadCompletion completion) {
    _block(std::move(completion));
}

std::optional<WebServerData> WebServerStreamedResponse::readData(WebServerError* error) {
    struct Result {
        std::mutex mutex;  // guards everything below
        std::condition_variable ready;
        bool done = false;
        std::optional<WebServerData> data;
        std::optional<WebServerError> error;
    };
    // Held by a shared pointer so the completion can still touch the state if the block calls it
    // after readData has returned.
    auto result = std::make_shared<Result>();
    _block([result](std::optional<WebServerData> data, const WebServerError* failure) {
        std::lock_guard lock(result->mutex);
        // Only the first completion counts; any later call is ignored.
        if (result->done) return;
        result->data = std::move(data);
        if (failure) result->error = *failure;
        result->done = true;
        result->ready.notify_all();
    });
    std::unique_lock lock(result->mutex);
    // Blocks this thread until the first completion has stored its result.
    result->ready.wait(lock, [&] { return result->done; });
    // The error is passed out only when no data came, so a piece that arrives alongside an error
    // is still returned as data.
    if (!result->data && result->error) WebServerSetError(error, *result->error);
    return std::move(result->data);
}

std::string WebServerStreamedResponse::description() const { return WebServerResponse::description() + "\n\n<STREAM>"; }
