/*
 * Decodes a chunked request body incrementally: append() takes bytes in pieces of any size, and a
 * state machine moves from size line to chunk data, the CRLF after it, and trailer lines until an
 * empty line. Chunk data goes straight to the handler as it arrives; only the current size or
 * trailer line is kept in _line. Once the body is complete or has failed, every later append
 * returns that result without consuming anything.
 */
#include "httpserver/WebServerChunkedParser.h"

#include <algorithm>

namespace {

// The value of one hex digit in either case, or -1 for any other character, which makes the size
// line invalid.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

WebServerChunkedParser::WebServerChunkedParser(DataHandler handler) : _handler(std::move(handler)) {}

// Records the failure and drops any partial line; the Failed state makes every later append stop
// at once.
WebServerChunkedParser::Result WebServerChunkedParser::fail(Failure failure) {
    _state = State::Failed;
    _failure = failure;
    _line.clear();
    return Result::Failed;
}

bool WebServerChunkedParser::parseSizeLine(std::string_view line) {
    // RFC 9112 7.1: chunk-size = 1*HEXDIG, then optional BWS ";" chunk-ext.
    std::string_view size = line.substr(0, line.find(';'));
    while (!size.empty() && (size.back() == ' ' || size.back() == '\t')) size.remove_suffix(1);
    // A line with no digits before the extension, such as ";ext", is refused.
    if (size.empty()) return false;
    std::uint64_t value = 0;
    for (char c : size) {
        int digit = HexDigit(c);
        if (digit < 0) return false;
        if (value > (UINT64_MAX >> 4)) return false;  // one more digit would overflow
        value = (value << 4) | static_cast<std::uint64_t>(digit);
    }
    // A chunk that takes the body past the longest one taken is refused at
    // its size line, rather than waited for until the body times out.
    if (value > kWebServerMaximumBodyLength - _bodyLength) return false;
    _remaining = value;
    return true;
}

// Reports in *consumed how many bytes were used; bytes after the terminating empty line are left
// unconsumed for the caller.
WebServerChunkedParser::Result WebServerChunkedParser::append(std::string_view input, std::size_t* consumed) {
    size_t position = 0;
    // Every return goes through finish, so *consumed is set on failure too.
    auto finish = [&](Result result) {
        if (consumed) *consumed = position;
        return result;
    };
    while (position < input.size()) {
        switch (_state) {
        case State::Complete:
            return finish(Result::Complete);
        case State::Failed:
            return finish(Result::Failed);

        case State::SizeLine: {
            size_t newline = input.find('\n', position);
            size_t end = newline == std::string_view::npos ? input.size() : newline + 1;
            // Checked before appending, so a line with no newline cannot grow _line past
            // kMaximumLineLength across calls.
            if (_line.size() + (end - position) > kMaximumLineLength) return finish(fail(Failure::LineTooLong));
            _line.append(input.substr(position, end - position));
            position = end;
            if (newline == std::string_view::npos) break;
            // The line must end in CRLF, and a bare LF is refused; e.g. "1a\r\n" gives the line
            // "1a" and a size of 26.
            if (_line.size() < 2 || _line[_line.size() - 2] != '\r') return finish(fail(Failure::InvalidChunkSize));
            std::string_view line(_line.data(), _line.size() - 2);
            if (!parseSizeLine(line)) return finish(fail(Failure::InvalidChunkSize));
            _line.clear();
            _crlfSeen = 0;
            // A zero size is the last chunk, so trailer lines follow instead of data.
            _state = _remaining > 0 ? State::Data : State::Trailer;
            break;
        }

        case State::Data: {
            auto available = static_cast<std::uint64_t>(input.size() - position);
            // E.g. with 10 bytes remaining and 4 in input, hands over 4 and stays in Data with 6
            // left.
            size_t take = static_cast<size_t>(std::min(_remaining, available));
            // If the handler refuses the piece, the body fails and the piece still counts as
            // consumed.
            if (!_handler(input.substr(position, take))) {
                position += take;
                return finish(fail(Failure::WriterFailed));
            }
            position += take;
            _remaining -= take;
            _bodyLength += take;
            if (_remaining == 0) _state = State::DataCRLF;
            break;
        }

        case State::DataCRLF: {
            // _crlfSeen keeps the position across calls, since \r and \n may arrive in different
            // appends.
            char expected = _crlfSeen == 0 ? '\r' : '\n';
            if (input[position] != expected) return finish(fail(Failure::MissingTerminatingCRLF));
            ++position;
            if (++_crlfSeen == 2) _state = State::SizeLine;
            break;
        }

        case State::Trailer: {
            // Trailer fields are read and dropped (RFC 9112 7.1.2); an empty
            // line ends the body.
            size_t newline = input.find('\n', position);
            size_t end = newline == std::string_view::npos ? input.size() : newline + 1;
            // All trailer bytes, newlines included, count toward the cap, so many short lines are
            // limited too.
            _trailerSize += end - position;
            if (_trailerSize > kMaximumTrailerSize) return finish(fail(Failure::TrailerTooLarge));
            _line.append(input.substr(position, end - position));
            position = end;
            if (newline == std::string_view::npos) break;
            // A trailer line ending in a bare LF is malformed.
            bool empty = _line == "\r\n";
            bool terminated = _line.size() >= 2 && _line[_line.size() - 2] == '\r';
            _line.clear();
            if (!terminated) return finish(fail(Failure::MalformedTrailer));
            if (empty) {
                _state = State::Complete;
                // Returns at once so bytes after the empty line stay unconsumed.
                return finish(Result::Complete);
            }
            break;
        }
        }
    }
    // Reached when input runs out; an empty input just reports the current state.
    if (_state == State::Complete) return finish(Result::Complete);
    if (_state == State::Failed) return finish(Result::Failed);
    return finish(Result::NeedMoreData);
}
