// The SMTP end-of-data state machine (see DataReader.h).
#include "smtp/DataReader.h"

#include <cstring>

void DataReader::emit(const char* data, std::size_t size)
{
    if (size == 0) return;
    emitted_ += static_cast<std::int64_t>(size);
    if (max_size_ > 0 && emitted_ > max_size_) {
        if (!dropped_) {
            dropped_ = true;
            std::string().swap(buffer_);
        }
        return;
    }
    buffer_.append(data, size);
}

std::size_t DataReader::feed(std::string_view bytes)
{
    const char* const data = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n && !complete_) {
        const char c = data[i];
        switch (state_) {
        case State::in_line: {
            // Everything up to the next CR is plain line content.
            const void* cr = std::memchr(data + i, '\r', n - i);
            std::size_t stop = cr == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(cr) - data);
            emit(data + i, stop - i);
            i = stop;
            if (i < n) {
                emit('\r');
                state_ = State::cr;
                ++i;
            }
            break;
        }
        case State::cr:
            emit(c);
            state_ = c == '\n' ? State::line_start : c == '\r' ? State::cr : State::in_line;
            ++i;
            break;
        case State::data_start:
            if (c == '\n') ++i;  // the LF of the DATA line's CR LF, split from its CR
            state_ = State::line_start;
            break;
        case State::line_start:
            if (c == '.') {
                state_ = State::dot;  // decided by the next byte
                ++i;
            } else {
                state_ = State::in_line;  // the byte is taken there
            }
            break;
        case State::dot:
            if (c == '\r') {
                state_ = State::dot_cr;
                ++i;
            } else if (c == '.') {
                emit('.');  // ".." at a line start: one dot stays
                state_ = State::in_line;
                ++i;
            } else {
                emit('.');  // a single dot before other text is kept
                state_ = State::in_line;
            }
            break;
        case State::dot_cr:
            if (c == '\n') {
                complete_ = true;
                ++i;
            } else {
                emit(".\r", 2);
                state_ = State::cr;  // the byte is taken there
            }
            break;
        }
    }
    return i;
}

bool DataReader::oversize() const
{
    return dropped_;
}

std::int64_t DataReader::size() const
{
    return emitted_;
}

std::string DataReader::take_piece()
{
    std::string piece;
    piece.swap(buffer_);
    return piece;
}
