#pragma once
// Incremental decoder of the chunked transfer coding (RFC 9112 7.1). Chunk data
// is handed on as it arrives, never buffered whole. Chunk sizes are hex digits
// only, and together at most kWebServerMaximumBodyLength; size lines (with
// extensions) and the trailer section are bounded.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "httpserver/WebServerTypes.h"

class WebServerChunkedParser {
public:
    enum class Result { NeedMoreData, Complete, Failed };
    enum class Failure {
        None,
        InvalidChunkSize,        // empty, not hex digits only, or past kWebServerMaximumBodyLength in all
        MissingTerminatingCRLF,  // the two bytes after the chunk data are not CR LF
        LineTooLong,             // a size line beyond kMaximumLineLength
        TrailerTooLarge,         // a trailer section beyond kMaximumTrailerSize
        MalformedTrailer,        // a trailer line not ended by CR LF
        WriterFailed,            // the data handler returned false
    };
    static constexpr std::size_t kMaximumLineLength = 4096;
    static constexpr std::size_t kMaximumTrailerSize = 16 * 1024;

    // Receives each piece of chunk data; returning false stops the parse.
    using DataHandler = std::function<bool(std::string_view data)>;
    explicit WebServerChunkedParser(DataHandler handler);

    // Feeds the next received bytes. *consumed (when given) is set to the bytes
    // used; after Complete, the rest of the input belongs to what follows the body.
    Result append(std::string_view input, std::size_t* consumed = nullptr);

    Failure failure() const { return _failure; }
    // Bytes of chunk data handed on so far.
    std::uint64_t bodyLength() const { return _bodyLength; }

private:
    enum class State { SizeLine, Data, DataCRLF, Trailer, Complete, Failed };
    Result fail(Failure failure);
    bool parseSizeLine(std::string_view line);

    DataHandler _handler;
    State _state = State::SizeLine;
    Failure _failure = Failure::None;
    std::string _line;             // the size line or trailer line being collected
    std::uint64_t _remaining = 0;  // data bytes of the current chunk still to come
    std::size_t _crlfSeen = 0;     // bytes of the CR LF after the data already read
    std::size_t _trailerSize = 0;
    std::uint64_t _bodyLength = 0;
};
