// The SMTP end-of-data state machine (see DataReader.h).
#include "smtp/DataReader.h"

#include <cstring>

void DataReader::emit(const char* data, std::size_t size)
{
    if (size == 0) return;
    emitted_ += static_cast<std::int64_t>(size);
    // The final CR LF is not content: past max_size + 2 bytes the message
    // is too large whatever follows.
    if (max_size_ > 0 && emitted_ > max_size_ + 2) {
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

std::size_t DataReader::held_back() const
{
    if (complete_ || dropped_) return 0;
    switch (state_) {
    case State::cr: return 1;
    case State::line_start:
    case State::dot:
    case State::dot_cr: return emitted_ > 0 ? 2 : 0;
    default: return 0;
    }
}

bool DataReader::oversize() const
{
    if (max_size_ <= 0) return false;
    return dropped_ || (complete_ && size() > max_size_);
}

std::int64_t DataReader::size() const
{
    if (complete_) return emitted_ >= 2 ? emitted_ - 2 : 0;
    return emitted_;
}

std::string DataReader::take_piece()
{
    std::string piece;
    if (dropped_) return piece;
    if (complete_) {
        // The content ends with the CR LF in front of the marker (unless the
        // message is empty); it is not part of the message.
        piece.swap(buffer_);
        if (emitted_ >= 2 && piece.size() >= 2) piece.resize(piece.size() - 2);
        return piece;
    }
    std::size_t keep = held_back();
    if (buffer_.size() <= keep) return piece;
    piece.assign(buffer_, 0, buffer_.size() - keep);
    buffer_.erase(0, buffer_.size() - keep);
    return piece;
}
