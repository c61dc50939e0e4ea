// Cutting a paper's page text into the chunks that its vector engine stores: sentences packed
// together up to a byte limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace agents {

// The byte limit of one chunk of a paper engine.
inline constexpr size_t kPaperChunkLimit = 2744;

// Splits `text` into sentences. A sentence ends at the first '.', '?' or '!' (the mark belongs to
// it); each is trimmed of spaces, tabs, line feeds, carriage returns, form feeds and vertical tabs
// at both ends; text after the last mark is a final sentence; blank sentences are dropped.
std::vector<std::string> simpleSentenceSplit(std::string_view text);

// The chunks of one page: its sentences in order, joined by one space, packed greedily so that no
// chunk exceeds `limit` bytes. A sentence longer than `limit` is cut into pieces of at most `limit`
// bytes at UTF-8 character boundaries. A blank page gives no chunk.
std::vector<std::string> splitTextBySentence(std::string_view text, size_t limit = kPaperChunkLimit);

}  // namespace agents
