// The frame decoder fed a stream in pieces the input chooses, as a socket would hand them over:
// the messages that come out are those a plain reading of the whole stream finds, and no single
// allocation made while decoding is larger than what has arrived of the frame under way plus one
// chunk and the padding, whatever its header announced. Runs of one byte let short inputs make
// large frames.
//
// Input: one byte of configuration (limits), then pieces, each a byte of kind and length
// followed by its bytes (literal) or by one fill byte (a run).
#include <sanitizer/allocator_interface.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FrameDecoder.h"

namespace {

using qortransport::internal::FrameDecoder;
using qortransport::internal::PartialBudget;

constexpr std::size_t kPadding = 64;

// The largest allocation since the last reset, while armed (only around decoder calls).
bool gArmed = false;
std::size_t gLargest = 0;

void OnMalloc(const volatile void*, std::size_t size) {
  if (gArmed && size > gLargest) gLargest = size;
}
void OnFree(const volatile void*) {}

[[noreturn]] void Fail(const char* what, std::size_t a, std::size_t b) {
  std::fprintf(stderr, "FrameDecoderFuzz: %s (%zu, %zu)\n", what, a, b);
  std::abort();
}

// The messages of a stream read whole; stops at a header above the limit.
std::vector<std::string> Reference(const std::string& stream, std::size_t maxMessageBytes, bool* tooLarge) {
  std::vector<std::string> messages;
  std::size_t at = 0;
  *tooLarge = false;
  while (stream.size() - at >= 4) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(stream.data() + at);
    const std::size_t length = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
    if (length > maxMessageBytes) {
      *tooLarge = true;
      break;
    }
    if (stream.size() - at - 4 < length) break;
    messages.push_back(stream.substr(at + 4, length));
    at += 4 + length;
  }
  return messages;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t config = data[0];
  static constexpr std::size_t kLimits[] = {0, 1000, 1u << 20, 64u << 20};
  const std::size_t maxMessageBytes = kLimits[config & 3];
  const bool budgeted = (config & 4) != 0;
  auto budget = std::make_shared<PartialBudget>(std::size_t{192} << 10);

  std::string stream;  // everything fed, for the reference reading
  std::vector<std::string> got;
  bool stopped = false;  // too large or over budget: the stream is dropped from there
  bool overBudget = false;
  {
    FrameDecoder decoder(maxMessageBytes, budgeted ? budget : nullptr, kPadding);
    std::size_t at = 1;
    while (at < size && !stopped && stream.size() < (std::size_t{1} << 20)) {
      // A piece: 0x80 set is a run of (low bits + 1) KiB of the next byte; else (byte + 1) literal
      // bytes.
      const std::uint8_t kind = data[at++];
      std::string piece;
      if (kind & 0x80) {
        if (at >= size) break;
        piece.assign((static_cast<std::size_t>(kind & 0x7F) + 1) * 1024, static_cast<char>(data[at++]));
      } else {
        const std::size_t n = std::min<std::size_t>(kind + 1, size - at);
        piece.assign(reinterpret_cast<const char*>(data + at), n);
        at += n;
      }
      // Into the decoder's read space, as many reads as it takes.
      std::size_t done = 0;
      while (done < piece.size() && !stopped) {
        const std::span<std::uint8_t> space = decoder.ReadSpace();
        if (space.empty()) Fail("no read space after a need for more", decoder.Arrived(), 0);
        const std::size_t n = std::min(space.size(), piece.size() - done);
        std::memcpy(space.data(), piece.data() + done, n);
        decoder.Commit(n);
        stream.append(piece, done, n);
        done += n;
        for (;;) {
          const std::size_t arrived = decoder.Arrived();
          qorcore::ByteBuffer message;
          gLargest = 0;
          gArmed = true;
          const FrameDecoder::Status status = decoder.Next(message);
          gArmed = false;
          if (gLargest > arrived + FrameDecoder::kChunk + kPadding) {
            Fail("an allocation beyond what arrived", gLargest, arrived);
          }
          if (decoder.SegmentBytes() > 2 * decoder.Arrived() + FrameDecoder::kChunk) {
            Fail("memory held beyond twice what arrived", decoder.SegmentBytes(), decoder.Arrived());
          }
          if (status == FrameDecoder::Status_kMessage) {
            if (message->capacity() < message->size() + kPadding) Fail("no padding", message->capacity(), 0);
            got.emplace_back(message->begin(), message->end());
            continue;
          }
          if (status == FrameDecoder::Status_kTooLarge) stopped = true;
          if (status == FrameDecoder::Status_kOverBudget) stopped = overBudget = true;
          break;
        }
      }
    }
    if (budgeted && budget->Used() != decoder.SegmentBytes()) Fail("budget out of step", budget->Used(), 0);
  }
  if (budget->Used() != 0) Fail("budget not given back", budget->Used(), 0);

  bool tooLarge = false;
  const std::vector<std::string> expected = Reference(stream, maxMessageBytes, &tooLarge);
  if (overBudget) {
    // Stopped early: what came out is a prefix of what was there.
    if (got.size() > expected.size()) Fail("more messages than the stream holds", got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (got[i] != expected[i]) Fail("a message differs", i, got[i].size());
    }
    return 0;
  }
  if (got != expected) Fail("messages differ from the stream's", got.size(), expected.size());
  if (stopped != tooLarge) Fail("too-large verdicts differ", stopped, tooLarge);
  return 0;
}
