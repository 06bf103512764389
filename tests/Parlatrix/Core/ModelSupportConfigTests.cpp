/*
 * Checks the device-to-model support table. A lookup picks the group whose identifier is the
 * longest prefix of the device name, and falls back to a default entry when none matches. A
 * repository table with the built-in table's name is merged in front of the built-in groups, while
 * any other table stands alone. Decoding rejects missing or mistyped required keys.
 */
#include <gtest/gtest.h>

#include "Parlatrix/Core/Constants.hpp"
#include "Parlatrix/Core/ModelSupportConfig.hpp"
#include "Parlatrix/Core/ModelVariant.hpp"

using namespace Parlatrix;

TEST(ModelSupportTable, LongestIdentifierPrefixWins) {
  const auto& table = Constants::fallbackModelSupportConfig();
  struct Row {
    std::string device, expectedDefault;
  };
  const std::vector<Row> rows = {
      {"iPad13,16", "openai_whisper-large-v3-v20240930_626MB"},  // beats group 5's "iPad13,1"
      {"iPad13,18", "openai_whisper-base"},
      {"iPad14,10", "openai_whisper-large-v3-v20240930"},
      {"MacBookPro18,10", "openai_whisper-large-v3-v20240930_626MB"},
      {"Mac15,3", "openai_whisper-large-v3-v20240930"},
      {"Standard PC (Q35 + ICH9, 2009)", "openai_whisper-base"},  // a Linux host: the default entry
      {"", "openai_whisper-base"},
  };
  // A device name that matches no identifier, even an empty one, gets the default entry, whose
  // supported list is every known model.
  for (const auto& row : rows)
    EXPECT_EQ(table.modelSupport(row.device).defaultModel, row.expectedDefault) << row.device;
  EXPECT_EQ(table.modelSupport("Linux box").supported, Constants::knownModels());
  EXPECT_EQ(Constants::knownModels().size(), 22u);
  // The first built-in group disables 18 of the 22 known models.
  EXPECT_EQ(table.deviceSupports[0].models.disabled.size(), 18u);
  EXPECT_EQ(Constants::knownModels()[0], "openai_whisper-base");
}

TEST(ModelSupportTable, RepositoryTablesMergeWithTheBuiltInOneOnlyWhenTheyBelongToIt) {
  const char* document = R"({
    "name": "parlatrix-coreml", "version": "1.0", "extra": true,
    "device_support": [
      {"identifiers": ["Mac14"], "models": {"default": "openai_whisper-small", "supported": ["custom", "openai_whisper-tiny"]}}
    ]})";
  // Because the name matches, the repository's group is placed first, then come the built-in
  // groups, and the extra top-level key is ignored.
  auto merged = ModelSupportConfig::fromJson(foundation::parseJson(document));
  ASSERT_EQ(merged.deviceSupports.size(), 6u);  // the repository group, then built-in groups 1, 2, 3, 5, 6
  const auto& first = merged.deviceSupports[0];
  EXPECT_EQ(first.chips, std::nullopt);
  EXPECT_EQ(first.models.defaultModel, "openai_whisper-small");
  // The repository's own two entries stay at the front of the group's 23-entry supported list.
  EXPECT_EQ(first.models.supported.size(), 23u);
  EXPECT_EQ(first.models.supported[0], "custom");
  EXPECT_EQ(first.models.supported[1], "openai_whisper-tiny");
  EXPECT_EQ(merged.deviceSupports[1].identifiers[0], "iPhone11");
  EXPECT_EQ(merged.modelSupport("Mac14,2").defaultModel, "openai_whisper-small");

  // Replacing the 16-character name gives a table that keeps only its own group and takes its
  // known models from that group's supported list.
  std::string other = document;
  other.replace(other.find("parlatrix-coreml"), 16, "someone-else");
  auto alone = ModelSupportConfig::fromJson(foundation::parseJson(other));
  EXPECT_EQ(alone.deviceSupports.size(), 1u);
  EXPECT_EQ(alone.knownModels, (std::vector<std::string>{"custom", "openai_whisper-tiny"}));

  // The encoding writes three top-level keys and drops the extra one. It omits chips and disabled
  // when they hold no value, yet still decodes back to an equal table.
  auto encoded = alone.toJson();
  EXPECT_EQ(encoded.size(), 3u);
  EXPECT_FALSE(encoded["device_support"][0].contains("chips"));
  EXPECT_FALSE(encoded["device_support"][0]["models"].contains("disabled"));
  EXPECT_EQ(ModelSupportConfig::fromJson(encoded), alone);

  // Each of these is rejected: a missing name, a group without identifiers, models without a
  // default, and a numeric version.
  for (const char* bad :
       {R"({"version":"1","device_support":[]})",
        R"({"name":"x","version":"1","device_support":[{"models":{"default":"a","supported":[]}}]})",
        R"({"name":"x","version":"1","device_support":[{"identifiers":["a"],"models":{"supported":[]}}]})",
        R"({"name":"x","version":1,"device_support":[]})"})
    EXPECT_THROW(ModelSupportConfig::fromJson(foundation::parseJson(bad)), foundation::JsonError) << bad;
}

TEST(ModelVariants, NamesAndLanguages) {
  EXPECT_EQ(allModelVariants.size(), 11u);
  EXPECT_EQ(description(ModelVariant::largev2), "large-v2");
  EXPECT_EQ(description(ModelVariant::tinyEn), "tiny.en");
  EXPECT_FALSE(isMultilingual(ModelVariant::mediumEn));
  EXPECT_TRUE(isMultilingual(ModelVariant::largev3));
}
