/*
 * Adapts a byte-level BPE tokenizer to WhisperTokenizer. The constructor resolves each
 * special-token id once and collects the language tokens. Encoding, decoding and id conversion
 * forward to the wrapped tokenizer. Word splitting decodes ever longer token groups and closes a
 * group once it decodes to whole characters; for languages written with spaces, it then merges
 * those pieces into words.
 */
#include "Parlatrix/Core/Text/WhisperTokenizerWrapper.hpp"

#include <algorithm>

#include "Parlatrix/Core/Constants.hpp"
#include "Platform/Text/LanguageRecognizer.hpp"
#include "Platform/Text/Unicode.hpp"

namespace Parlatrix {

namespace {
// Finding this in a decoded group is taken as a sign of a character split across tokens (see
// splitTokensOnUnicode).
constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

bool holdsReplacement(std::string_view grapheme) {
  return grapheme.find(replacementCharacter) != std::string_view::npos;
}
}  // namespace

WhisperTokenizerWrapper::WhisperTokenizerWrapper(std::shared_ptr<const tokenizers::Tokenizer> tokenizer,
                                                 std::optional<std::filesystem::path> tokenizerFolder)
    : tokenizer_(std::move(tokenizer)), tokenizerFolder_(std::move(tokenizerFolder)) {
  // value_or keeps the wrapper usable with vocabularies that lack some special tokens. Each
  // fallback equals the matching SpecialTokens default.
  auto id = [&](std::string_view token, int fallback) {
    return tokenizer_->convertTokenToId(token).value_or(fallback);
  };
  specialTokens_.endToken = id("<|endoftext|>", 50257);
  specialTokens_.englishToken = id("<|en|>", 50259);
  specialTokens_.noSpeechToken = id("<|nospeech|>", 50362);
  specialTokens_.noTimestampsToken = id("<|notimestamps|>", 50363);
  // The end token's id doubles as the start of the special range: every id from it upward is
  // treated as special.
  specialTokens_.specialTokenBegin = id("<|endoftext|>", 50257);
  specialTokens_.startOfPreviousToken = id("<|startofprev|>", 50361);
  specialTokens_.startOfTranscriptToken = id("<|startoftranscript|>", 50258);
  specialTokens_.timeTokenBegin = id("<|0.00|>", 50364);
  specialTokens_.transcribeToken = id("<|transcribe|>", 50359);
  specialTokens_.translateToken = id("<|translate|>", 50358);
  specialTokens_.whitespaceToken = id(" ", 220);
  for (const auto& code : Constants::languageCodes()) {
    auto token = tokenizer_->convertTokenToId("<|" + code + "|>");
    // Only ids above specialTokenBegin are kept, so a code that resolves to an ordinary text token
    // never enters the language set.
    if (token && *token > specialTokens_.specialTokenBegin) allLanguageTokens_.insert(*token);
  }
}

std::vector<int> WhisperTokenizerWrapper::encode(std::string_view text) const {
  return tokenizer_->encode(text);
}

std::string WhisperTokenizerWrapper::decode(const std::vector<int>& tokens) const {
  return tokenizer_->decode(tokens);
}

std::optional<int> WhisperTokenizerWrapper::convertTokenToId(std::string_view token) const {
  return tokenizer_->convertTokenToId(token);
}

std::optional<std::string> WhisperTokenizerWrapper::convertIdToToken(int id) const {
  return tokenizer_->convertIdToToken(id);
}

WordTokens WhisperTokenizerWrapper::splitToWordTokens(const std::vector<int>& tokenIds) const {
  std::vector<int> textTokens;
  // Special ids are dropped, so language recognition runs on the transcript text alone.
  for (int id : tokenIds)
    if (id < specialTokens_.specialTokenBegin) textTokens.push_back(id);
  auto language = text::LanguageRecognizer::dominantLanguage(decode(textTokens));
  static const std::set<std::string> withoutSpaces = {"zh", "ja", "th", "lo", "my", "yue"};
  // When recognition returns nothing, the split is at spaces, as for any language written with
  // spaces.
  if (language && withoutSpaces.count(*language)) return splitTokensOnUnicode(tokenIds);
  return splitTokensOnSpaces(tokenIds);
}

WordTokens WhisperTokenizerWrapper::splitTokensOnUnicode(const std::vector<int>& tokens) const {
  WordTokens out;
  if (tokens.empty()) return out;
  // The full decode is the reference for telling genuine replacement characters from split ones.
  const std::string fullText = decode(tokens);
  const auto full = text::Unicode::graphemes(fullText);
  std::vector<int> group;
  std::size_t emitted = 0;  // characters of the words emitted so far
  for (int token : tokens) {
    group.push_back(token);
    std::string groupText = decode(group);
    auto characters = text::Unicode::graphemes(groupText);
    // Only the first replacement character in the group is checked.
    auto firstReplacement = std::find_if(characters.begin(), characters.end(), holdsReplacement);
    bool whole = firstReplacement == characters.end();
    if (!whole) {
      // A replacement character that is also in the full text is genuine, not a split character.
      std::size_t position = emitted + static_cast<std::size_t>(firstReplacement - characters.begin());
      // The group's characters line up with the full text starting at index emitted. For example,
      // emitted 5 and a replacement at group index 2 check full[7].
      whole = position < full.size() && holdsReplacement(full[position]);
    }
    // An incomplete group keeps growing with the next token. Tokens left at the end that never
    // complete a character are not added to the output.
    if (whole) {
      out.words.push_back(groupText);
      out.wordTokens.push_back(group);
      // Counts graphemes, matching how full is indexed.
      emitted += characters.size();
      group.clear();
    }
  }
  return out;
}

WordTokens WhisperTokenizerWrapper::splitTokensOnSpaces(const std::vector<int>& tokens) const {
  WordTokens pieces = splitTokensOnUnicode(tokens);
  WordTokens out;
  for (std::size_t i = 0; i < pieces.words.size(); ++i) {
    const std::string& piece = pieces.words[i];
    const std::vector<int>& ids = pieces.wordTokens[i];
    // A piece that begins with a special id always stands alone as a word.
    bool special = !ids.empty() && ids.front() >= specialTokens_.specialTokenBegin;
    bool leadingSpace = !piece.empty() && piece.front() == ' ';
    auto points = text::Unicode::codePoints(piece);
    auto first = std::find_if_not(points.begin(), points.end(), text::Unicode::isWhitespace);
    auto last = std::find_if_not(points.rbegin(), points.rend(), text::Unicode::isWhitespace).base();
    // A piece whose only non-whitespace code point is a punctuation mark also starts a new word.
    bool punctuation = first < last && last - first == 1 && text::Unicode::isPunctuation(*first);
    // Otherwise the piece is glued onto the previous word. For example, the pieces " hel" and "lo"
    // become " hello", with both token lists concatenated.
    if (special || leadingSpace || punctuation || out.words.empty()) {
      out.words.push_back(piece);
      out.wordTokens.push_back(ids);
    } else {
      out.words.back() += piece;
      out.wordTokens.back().insert(out.wordTokens.back().end(), ids.begin(), ids.end());
    }
  }
  return out;
}

}  // namespace Parlatrix
