// The project's own strict parser: used when simdjson's DOM refuses a document (integers beyond
// 2^64-1, which it cannot hold; error offsets, which it does not give), and first for long texts
// of few values, which it reads in one pass.
#pragma once
#include <cstddef>

#include "qorcore/Export.h"
#include "qorcore/serialization/JSON.h"

namespace qorcore::serialization::detail {

// Same contract as JSONParse; iterative, so any depth is safe. Exported for the conformance
// tests, which run every suite file through both parsers. maxNodes as JSONParse's: counted as the
// tree is built, so a refused text never costs more than maxNodes nodes.
QORCORE_EXPORT JSONValue ParseJSONTextStrict(const char* text, std::size_t length, std::size_t maxNodes = 0);

// A long text read by this parser in one pass when it is made of few values for its length
// (long strings): the tree the DOM would build, without its passes over the text. Empty when
// the text has more values than one per KiB, a number other than an integer of 64 bits (whose
// reading both parsers agree on), or is refused: the caller then parses it the usual way, which
// also reports the error.
JSONValue ParseMostlyStrings(const char* text, std::size_t length);

// Bytes from s on that a JSON string carries as they are (not a quote, a backslash, a control
// or a non-ASCII byte), up to n.
std::size_t PlainStringRun(const unsigned char* s, std::size_t n);

}  // namespace qorcore::serialization::detail
