// TTCPBuffer: growable bytes, line taking and the dot-transparent stream transfers.
#include "core/tcp_buffer.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace tovenmarsh::core {

namespace {

// Chunk size of the stream loops, and the point at which SaveToStreamUnstuffed flushes its output,
// so a message of any size passes through a fixed amount of memory.
constexpr size_t kPieceSize = 1024;
// Its leading CR LF ends the body's last line: a body "a" goes out as "a\r\n.\r\n".
constexpr std::string_view kEndOfData = "\r\n.\r\n";

// Tracks line starts across pieces: a line starts at the very beginning and after each CR LF.
struct LineStartTracker {
  bool atLineStart = true;
  bool previousCR = false;
  void Step(char c) {
    // After Step(c), atLineStart tells whether the byte after c starts a line: in "x\r\n.y" the
    // "." does.
    atLineStart = previousCR && c == '\n';
    previousCR = c == '\r';
  }
};

}  // namespace

TTCPBuffer::TTCPBuffer(int capacity) : receiveArea_(kReceiveAreaSize) {
  // A negative capacity counts by its size: -2000 gives 2000, while 500 gives 1024.
  const long requested = capacity < 0 ? -static_cast<long>(capacity) : capacity;
  SetCapacity(requested >= static_cast<long>(kMinimumCapacity) ? static_cast<size_t>(requested) : kMinimumCapacity);
}

void TTCPBuffer::SetCapacity(size_t n) {
  n = std::max(n, kMinimumCapacity);
  data_.resize(n + 1);
  data_[n] = 0;
  capacity_ = n;
  length_ = 0;
  assert(data_.size() == capacity_ + 1 && capacity_ >= kMinimumCapacity);
}

void TTCPBuffer::Grow(size_t needed) {
  if (needed <= capacity_) return;
  // Doubling keeps a long series of appends linear overall.
  const size_t target = std::max(needed, capacity_ * 2);
  // Capacity 1024 needing 1500 becomes 2048; needing 5000 it becomes 5000.
  data_.resize(target + 1);
  data_[target] = 0;
  capacity_ = target;
  assert(data_.size() == capacity_ + 1 && needed <= capacity_);
}

void TTCPBuffer::AddBytes(const void* bytes, size_t count) {
  if (count == 0) return;
  // Grow may move data_, so bytes must not lie inside this buffer.
  Grow(length_ + count);
  std::memcpy(data_.data() + length_, bytes, count);
  length_ += count;
  assert(length_ <= capacity_ && data_[capacity_] == 0);
}

void TTCPBuffer::AddStream(platform::TStream& stream) { LoadFromStream(stream); }

size_t TTCPBuffer::AddFromStream(platform::TStream& stream, size_t most) {
  if (most == 0) return 0;
  Grow(length_ + most);
  const size_t n = stream.Read(data_.data() + length_, most);
  length_ += n;
  return n;
}

namespace {

// Calls stuff(at) for each offset of bytes (not empty) before which a "." goes, in order, and
// moves state past the bytes.
template <class Stuff>
void FindStuffing(std::string_view bytes, TDotStuffing& state, Stuff&& stuff) {
  const char* const begin = bytes.data();
  const char* const end = begin + bytes.size();
  // Callers pass at least one byte, since begin is read without a check.
  if (state.atLineStart && *begin == '.') stuff(size_t{0});
  // Only a "." right after CR LF needs one more.
  for (const char* p = begin; p < end;) {
    const auto* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    // An LF that ends the piece is left to the next piece's atLineStart check.
    if (lf == nullptr || lf + 1 == end) break;
    // An LF at index 0 takes its CR from the previous piece: "ab\r" then "\n.x" stuffs at offset
    // 1.
    const bool afterCR = lf > begin ? lf[-1] == '\r' : state.previousCR;
    if (afterCR && lf[1] == '.') stuff(static_cast<size_t>(lf + 1 - begin));
    p = lf + 1;
  }
  const bool beforeLastCR = bytes.size() >= 2 ? end[-2] == '\r' : state.previousCR;
  state.atLineStart = beforeLastCR && end[-1] == '\n';
  state.previousCR = end[-1] == '\r';
}

}  // namespace

void TTCPBuffer::AddStuffed(std::string_view bytes, TDotStuffing& state) {
  if (bytes.empty()) return;
  Grow(length_ + bytes.size());
  // The runs between the dots that go in are copied whole.
  size_t run = 0;
  FindStuffing(bytes, state, [&](size_t at) {
    AddBytes(bytes.data() + run, at - run);
    AddBytes(".", 1);
    // run restarts at the original dot, which goes out with the next run: ".a\r\n.b" at a line
    // start gives "..a\r\n..b".
    run = at;
  });
  AddBytes(bytes.data() + run, bytes.size() - run);
}

size_t TTCPBuffer::ReadStuffed(platform::TStream& stream, size_t most, TDotStuffing& state) {
  Grow(length_ + most);
  char* const area = data_.data() + length_;
  const size_t n = stream.Read(area, most);
  // length_ is not advanced yet, which is why a throwing read appends nothing; FindStuffing also
  // needs n > 0.
  if (n == 0) return 0;
  // Most messages have no line that starts with "." and stay where they were read; the others
  // are stuffed from a copy.
  const TDotStuffing before = state;
  bool any = false;
  FindStuffing(std::string_view(area, n), state, [&any](size_t) { any = true; });
  if (!any) {
    length_ += n;
    return n;
  }
  // The dry pass moved state past the bytes, and AddStuffed must start from the same line
  // position.
  state = before;
  // area is exactly where AddStuffed writes, so stuffing in place would overwrite bytes not yet
  // copied.
  const std::string raw(area, n);
  AddStuffed(raw, state);
  return n;
}

bool TTCPBuffer::EndsWith(std::string_view tail) const {
  // The length test comes first, so length_ - tail.size() cannot wrap.
  return length_ >= tail.size() && View().substr(length_ - tail.size()) == tail;
}

std::string TTCPBuffer::TakeLine() {
  if (length_ < 2) return std::string();
  // This keeps i + 1 inside the data: length 10 searches 0..8. A CR past index 512 is never found,
  // even in a complete line.
  const size_t lastStart = std::min(kMaxLineStart, length_ - 2);
  for (size_t i = 0; i <= lastStart; ++i) {
    if (data_[i] == '\r' && data_[i + 1] == '\n') {
      std::string line(data_.data(), i + 2);
      std::memmove(data_.data(), data_.data() + i + 2, length_ - (i + 2));
      length_ -= i + 2;
      return line;
    }
  }
  return std::string();
}

void TTCPBuffer::SaveToStream(platform::TStream& stream) {
  if (length_ > 0) stream.WriteBuffer(data_.data(), length_);
}

int64_t TTCPBuffer::LoadFromStream(platform::TStream& stream) {
  const int64_t rest = stream.Size() - stream.Position();
  // Reserving the remaining size spares repeated doubling; reading still goes on until Read
  // answers 0.
  if (rest > 0) Grow(length_ + static_cast<size_t>(rest));
  char piece[kPieceSize];
  for (;;) {
    const size_t n = stream.Read(piece, sizeof piece);
    if (n == 0) break;
    AddBytes(piece, n);
  }
  return std::max<int64_t>(0, stream.Size() - stream.Position());
}

void TTCPBuffer::SaveToStreamUnstuffed(platform::TStream& stream) {
  if (length_ == 0) return;
  std::string_view data = View();
  // size > 4 also strips a bare "\r\n.\r\n" to nothing; "a\r\n.\r\n" writes "a".
  if (data.size() > 4 && data.substr(data.size() - kEndOfData.size()) == kEndOfData) {
    data.remove_suffix(kEndOfData.size());
  } else if (data == kEndOfData.substr(2)) {
    return;  // an empty message: only the end-of-data line
  }
  std::string out;
  out.reserve(kPieceSize + 1);
  LineStartTracker line;
  for (const char c : data) {
    // The drop is decided before Step, which describes the byte after c.
    const bool drop = line.atLineStart && c == '.';
    line.Step(c);
    if (drop) continue;
    out.push_back(c);
    if (out.size() >= kPieceSize) {
      stream.WriteBuffer(out.data(), out.size());
      out.clear();
    }
  }
  if (!out.empty()) stream.WriteBuffer(out.data(), out.size());
}

int64_t TTCPBuffer::LoadFromStreamStuffed(platform::TStream& stream) {
  const int64_t rest = stream.Size() - stream.Position();
  if (rest <= 0) return 0;
  // Stuffed dots grow the buffer further through AddBytes.
  Grow(length_ + static_cast<size_t>(rest) + kEndOfData.size());
  int64_t total = 0;
  char piece[kPieceSize];
  // The state is fresh for each call, so the stream's first byte counts as a line start.
  TDotStuffing state;
  for (;;) {
    const size_t n = stream.Read(piece, sizeof piece);
    if (n == 0) break;
    total += static_cast<int64_t>(n);
    AddStuffed(std::string_view(piece, n), state);
  }
  // A stream that reported bytes but gave none gets no terminator either.
  if (total == 0) return 0;
  AddText(kEndOfData);
  return total;
}

}  // namespace tovenmarsh::core
