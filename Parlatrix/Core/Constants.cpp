/*
 * Builds the engine's lookup tables on first use and hands out references to them: a list that
 * maps language names to codes, the set of its distinct codes, and a built-in model-support table
 * that maps device groups to model folders. Each table is a function-local static, so it is built
 * once, on the first call, and the language guarantees that this first build is thread-safe. The
 * returned references stay valid for the rest of the program. languageCodes reads languages() and
 * knownModels reads fallbackModelSupportConfig(), so a call to a derived table also builds the
 * table it depends on.
 */
#include "Parlatrix/Core/Constants.hpp"

#include "Parlatrix/Core/ModelSupportConfig.hpp"

namespace Parlatrix {

// Order is kept as written: canonical names come first, then aliases that reuse an earlier code,
// so a code can repeat but a name appears once. A forward search by code meets the canonical name
// first, e.g. "zh" reaches "chinese" before "mandarin". Names are lowercase and may contain a
// space ("haitian creole"), and codes are not all two letters ("haw", "yue").
const std::vector<std::pair<std::string, std::string>>& Constants::languages() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"english", "en"},        {"chinese", "zh"},     {"german", "de"},        {"spanish", "es"},
      {"russian", "ru"},        {"korean", "ko"},      {"french", "fr"},        {"japanese", "ja"},
      {"portuguese", "pt"},     {"turkish", "tr"},     {"polish", "pl"},        {"catalan", "ca"},
      {"dutch", "nl"},          {"arabic", "ar"},      {"swedish", "sv"},       {"italian", "it"},
      {"indonesian", "id"},     {"hindi", "hi"},       {"finnish", "fi"},       {"vietnamese", "vi"},
      {"hebrew", "he"},         {"ukrainian", "uk"},   {"greek", "el"},         {"malay", "ms"},
      {"czech", "cs"},          {"romanian", "ro"},    {"danish", "da"},        {"hungarian", "hu"},
      {"tamil", "ta"},          {"norwegian", "no"},   {"thai", "th"},          {"urdu", "ur"},
      {"croatian", "hr"},       {"bulgarian", "bg"},   {"lithuanian", "lt"},    {"latin", "la"},
      {"maori", "mi"},          {"malayalam", "ml"},   {"welsh", "cy"},         {"slovak", "sk"},
      {"telugu", "te"},         {"persian", "fa"},     {"latvian", "lv"},       {"bengali", "bn"},
      {"serbian", "sr"},        {"azerbaijani", "az"}, {"slovenian", "sl"},     {"kannada", "kn"},
      {"estonian", "et"},       {"macedonian", "mk"},  {"breton", "br"},        {"basque", "eu"},
      {"icelandic", "is"},      {"armenian", "hy"},    {"nepali", "ne"},        {"mongolian", "mn"},
      {"bosnian", "bs"},        {"kazakh", "kk"},      {"albanian", "sq"},      {"swahili", "sw"},
      {"galician", "gl"},       {"marathi", "mr"},     {"punjabi", "pa"},       {"sinhala", "si"},
      {"khmer", "km"},          {"shona", "sn"},       {"yoruba", "yo"},        {"somali", "so"},
      {"afrikaans", "af"},      {"occitan", "oc"},     {"georgian", "ka"},      {"belarusian", "be"},
      {"tajik", "tg"},          {"sindhi", "sd"},      {"gujarati", "gu"},      {"amharic", "am"},
      {"yiddish", "yi"},        {"lao", "lo"},         {"uzbek", "uz"},         {"faroese", "fo"},
      {"haitian creole", "ht"}, {"pashto", "ps"},      {"turkmen", "tk"},       {"nynorsk", "nn"},
      {"maltese", "mt"},        {"sanskrit", "sa"},    {"luxembourgish", "lb"}, {"myanmar", "my"},
      {"tibetan", "bo"},        {"tagalog", "tl"},     {"malagasy", "mg"},      {"assamese", "as"},
      {"tatar", "tt"},          {"hawaiian", "haw"},   {"lingala", "ln"},       {"hausa", "ha"},
      {"bashkir", "ba"},        {"javanese", "jw"},    {"sundanese", "su"},     {"cantonese", "yue"},
      {"burmese", "my"},        {"valencian", "ca"},   {"flemish", "nl"},       {"haitian", "ht"},
      {"letzeburgesch", "lb"},  {"pushto", "ps"},      {"panjabi", "pa"},       {"moldavian", "ro"},
      {"moldovan", "ro"},       {"sinhalese", "si"},   {"castilian", "es"},     {"mandarin", "zh"},
  };
  return table;
}

const std::set<std::string>& Constants::languageCodes() {
  // Aliases collapse here: "burmese" and "myanmar" both give "my", so the set holds it once.
  // std::set also keeps the codes sorted, so iteration is alphabetical, not in the table's order.
  static const std::set<std::string> codes = [] {
    std::set<std::string> out;
    for (const auto& [name, code] : languages()) out.insert(code);
    return out;
  }();
  return codes;
}

const ModelSupportConfig& Constants::fallbackModelSupportConfig() {
  // The table is assembled in a lambda so the three model lists below can be shared by several
  // device groups while the result stays a const static.
  static const ModelSupportConfig table = [] {
    // listS, listM and listL are reused by the groups below, and every name in listS and in listM
    // also appears in listL. listS carries the turbo variants with size suffixes, while listM
    // carries the unsuffixed large models and no turbo ones.
    const std::vector<std::string> listS = {"openai_whisper-tiny",
                                            "openai_whisper-tiny.en",
                                            "openai_whisper-base",
                                            "openai_whisper-base.en",
                                            "openai_whisper-small",
                                            "openai_whisper-small.en",
                                            "openai_whisper-large-v2_949MB",
                                            "openai_whisper-large-v2_turbo_955MB",
                                            "openai_whisper-large-v3_947MB",
                                            "openai_whisper-large-v3_turbo_954MB",
                                            "distil-whisper_distil-large-v3_594MB",
                                            "distil-whisper_distil-large-v3_turbo_600MB",
                                            "openai_whisper-large-v3-v20240930_626MB",
                                            "openai_whisper-large-v3-v20240930_turbo_632MB"};
    const std::vector<std::string> listM = {"openai_whisper-tiny",
                                            "openai_whisper-tiny.en",
                                            "openai_whisper-base",
                                            "openai_whisper-base.en",
                                            "openai_whisper-small",
                                            "openai_whisper-small.en",
                                            "openai_whisper-large-v2",
                                            "openai_whisper-large-v2_949MB",
                                            "openai_whisper-large-v3",
                                            "openai_whisper-large-v3_947MB",
                                            "distil-whisper_distil-large-v3",
                                            "distil-whisper_distil-large-v3_594MB",
                                            "openai_whisper-large-v3-v20240930_626MB"};
    const std::vector<std::string> listL = {"openai_whisper-tiny",
                                            "openai_whisper-tiny.en",
                                            "openai_whisper-base",
                                            "openai_whisper-base.en",
                                            "openai_whisper-small",
                                            "openai_whisper-small.en",
                                            "openai_whisper-large-v2",
                                            "openai_whisper-large-v2_949MB",
                                            "openai_whisper-large-v2_turbo",
                                            "openai_whisper-large-v2_turbo_955MB",
                                            "openai_whisper-large-v3",
                                            "openai_whisper-large-v3_947MB",
                                            "openai_whisper-large-v3_turbo",
                                            "openai_whisper-large-v3_turbo_954MB",
                                            "distil-whisper_distil-large-v3",
                                            "distil-whisper_distil-large-v3_594MB",
                                            "distil-whisper_distil-large-v3_turbo",
                                            "distil-whisper_distil-large-v3_turbo_600MB",
                                            "openai_whisper-large-v3-v20240930",
                                            "openai_whisper-large-v3-v20240930_turbo",
                                            "openai_whisper-large-v3-v20240930_626MB",
                                            "openai_whisper-large-v3-v20240930_turbo_632MB"};
    // Each group gives a chip label, identifier prefixes, and a ModelSupport built from three
    // parts: a single model name that also appears in that group's list, then the list, then an
    // empty third member. The A16 and A15 groups share listS, M1 uses listM and the M2 group uses
    // listL, while the first and A14 groups spell their lists out inline.
    std::vector<DeviceSupport> groups = {
        {"A12, A13, S9, S10",
         {"iPhone11", "iPhone12", "iPad12,1", "iPad12,2", "Watch7", "Watch8"},
         {"openai_whisper-tiny",
          {"openai_whisper-base", "openai_whisper-base.en", "openai_whisper-tiny", "openai_whisper-tiny.en"},
          {}}},
        {"A16, A17 Pro, A18",
         {"iPhone15", "iPhone16", "iPhone17", "iPad15,7", "iPad15,8", "iPad16,1", "iPad16,2"},
         {"openai_whisper-base", listS, {}}},
        {"M1",
         {"MacBookPro17,1", "MacBookPro18,1", "MacBookPro18,2", "MacBookPro18,3", "MacBookPro18,4",
          "MacBookAir10,1", "Macmini9,1",     "iMac21,1",       "iMac21,2",       "Mac13",
          "iPad13,4",       "iPad13,5",       "iPad13,6",       "iPad13,7",       "iPad13,8",
          "iPad13,9",       "iPad13,10",      "iPad13,11",      "iPad13,16",      "iPad13,17"},
         {"openai_whisper-large-v3-v20240930_626MB", listM, {}}},
        {"M2, M3, M4",
         {"Mac14", "Mac15", "Mac16", "iPad14,3", "iPad14,4", "iPad14,5", "iPad14,6", "iPad14,8", "iPad14,9",
          "iPad14,10", "iPad14,11", "iPad15", "iPad16"},
         {"openai_whisper-large-v3-v20240930", listL, {}}},
        {"A14",
         {"iPhone13", "iPad13,1", "iPad13,2", "iPad13,18", "iPad13,19"},
         {"openai_whisper-base",
          {"openai_whisper-tiny", "openai_whisper-tiny.en", "openai_whisper-base", "openai_whisper-base.en",
           "openai_whisper-small", "openai_whisper-small.en"},
          {}}},
        {"A15", {"iPhone14", "iPad14,1", "iPad14,2"}, {"openai_whisper-base", listS, {}}},
    };
    // Built from the fallbackRepoName constant, the literal "0.4" and the groups, which are moved
    // in; includeFallback is passed explicitly as false.
    ModelSupportConfig config(std::string(fallbackRepoName), "0.4", std::move(groups),
                              /*includeFallback=*/false);
    return config;
  }();
  return table;
}

// Returns a reference into the static config's knownModels member, so it lives as long as the
// config, and a first call here builds the whole table.
const std::vector<std::string>& Constants::knownModels() {
  return fallbackModelSupportConfig().knownModels;
}

}  // namespace Parlatrix
