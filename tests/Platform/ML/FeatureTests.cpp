/*
 * Checks three pieces of the ML platform layer. A dictionary-backed feature provider keeps its
 * names in insertion order and tells a missing name apart from a name that holds a different kind
 * of value. Compute-unit names fall back to "unknown" for raw values outside the enum. Model
 * descriptions are read from JSON and keep their metadata and per-input shape constraints. They
 * survive a write-and-read round trip, and malformed descriptions raise JsonError.
 */
#include <gtest/gtest.h>

#include "Platform/ML/ComputeUnits.hpp"
#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/ModelDescription.hpp"

using namespace ml;

// The provider is built from an initializer list, and featureNames reports entries in that order
// rather than sorted, so "b" comes before "a".
TEST(FeatureProvider, KeepsOrderAndTellsAbsentFromOtherKinds) {
  MultiArray audio({1, 480000}, DataType::Float32);
  DictionaryFeatureProvider provider{
      {"b", FeatureValue::int64(3)}, {"audio", audio}, {"a", FeatureValue::string("x")}};
  EXPECT_EQ(provider.featureNames(), (std::vector<std::string>{"b", "audio", "a"}));
  auto found = provider.multiArray("audio");
  EXPECT_EQ(found.status, FeatureProvider::Lookup::found);
  EXPECT_TRUE(found.array.sharesStorage(audio));  // not copied
  // "b" holds an int64, so the lookup reports notMultiArray instead of absent; callers can tell a
  // wrong kind from a missing name.
  EXPECT_EQ(provider.multiArray("b").status, FeatureProvider::Lookup::notMultiArray);
  EXPECT_EQ(provider.multiArray("missing").status, FeatureProvider::Lookup::absent);
  EXPECT_EQ(provider.featureValue("b")->int64Value(), 3);
  EXPECT_EQ(provider.featureValue("b")->kind(), FeatureKind::int64);
  // Setting an existing name replaces both value and kind but keeps its position, which the next
  // line checks through front().
  provider.set("b", FeatureValue::double_(1.5));  // replaced in place
  EXPECT_EQ(provider.featureNames().front(), "b");
  EXPECT_EQ(provider.featureValue("b")->doubleValue(), 1.5);
  // Erase returns true only when the name was present, so the repeated call returns false and the
  // size drops from three to two.
  EXPECT_TRUE(provider.erase("a"));
  EXPECT_FALSE(provider.erase("a"));
  EXPECT_EQ(provider.size(), 2u);
}

TEST(ComputeUnits, NamesIncludingUnknownRawValues) {
  EXPECT_EQ(computeUnitsName(ComputeUnits::cpuOnly), "cpuOnly");
  EXPECT_EQ(computeUnitsName(ComputeUnits::cpuAndGPU), "cpuAndGPU");
  EXPECT_EQ(computeUnitsName(ComputeUnits::all), "all");
  EXPECT_EQ(computeUnitsName(ComputeUnits::cpuAndAccelerator), "cpuAndAccelerator");
  // Raw values outside the named enumerators, both above (4) and negative (-1), map to "unknown"
  // instead of failing.
  EXPECT_EQ(computeUnitsName(static_cast<ComputeUnits>(4)), "unknown");
  EXPECT_EQ(computeUnitsName(static_cast<ComputeUnits>(-1)), "unknown");
}

TEST(ModelDescription, JsonRoundTripAndConstraints) {
  auto json = foundation::parseJson(R"({
    "formatVersion": 1, "name": "TextDecoder",
    "metadata": {"author": "t", "userDefined": {"k": "v"}},
    "inputs": [
      {"name": "input_ids", "dataType": "Int32", "shape": [1],
       "shapeConstraint": {"type": "range", "ranges": [[1, 32]]}},
      {"name": "key_cache", "dataType": "Float16", "shape": [1, 384, 1, 224],
       "shapeConstraint": {"type": "enumerated", "shapes": [[1, 384, 1, 224], [1, 384, 1, 448]]}}
    ],
    "outputs": [{"name": "logits", "dataType": "Float16", "optional": true}]
  })");
  auto d = ModelDescription::fromJson(json);
  EXPECT_EQ(d.name, "TextDecoder");
  EXPECT_EQ(d.metadata.at("author"), "t");
  EXPECT_EQ(d.userDefined.at("k"), "v");
  ASSERT_NE(d.input("key_cache"), nullptr);
  EXPECT_EQ(d.input("key_cache")->dataType, DataType::Float16);
  EXPECT_EQ(d.input("nope"), nullptr);
  EXPECT_TRUE(d.output("logits")->isOptional);
  auto& ids = d.input("input_ids")->shapeConstraint;
  // The range constraint holds one [low, high] pair per dimension: 32 is the inclusive upper
  // bound, 33 exceeds it, and a rank-2 shape fails against a single range.
  EXPECT_TRUE(ids.allows({32}));
  EXPECT_FALSE(ids.allows({33}));
  EXPECT_FALSE(ids.allows({1, 1}));
  EXPECT_EQ(ids.text(), "[1...32]");
  auto& kv = d.input("key_cache")->shapeConstraint;
  // An enumerated constraint accepts only the listed shapes: 448 in the last dimension is listed,
  // 300 is not.
  EXPECT_TRUE(kv.allows({1, 384, 1, 448}));
  EXPECT_FALSE(kv.allows({1, 384, 1, 300}));
  // Serializing and parsing again must give a description equal under ==, including constraints
  // and optional flags.
  EXPECT_EQ(ModelDescription::fromJson(d.toJson()), d);
}

TEST(ModelDescription, RejectsMalformedDescriptions) {
  const char* bad[] = {
      R"([])",
      R"({"formatVersion": 2})",
      R"({"inputs": {}})",
      R"({"inputs": [{"dataType": "Float32"}]})",
      R"({"inputs": [{"name": "a", "dataType": "Int8"}]})",
      R"({"inputs": [{"name": "a", "shape": [1, -2]}]})",
      R"({"inputs": [{"name": "a"}, {"name": "a"}]})",
      R"({"inputs": [{"name": "a", "shapeConstraint": {"type": "range", "ranges": [[5, 2]]}}]})",
      R"({"inputs": [{"name": "a", "shapeConstraint": {"type": "enumerated", "shapes": []}}]})",
      R"({"outputs": [{"name": "a", "kind": "image"}]})",
  };
  // Streaming the text into the failure message shows which malformed description failed to throw.
  for (auto text : bad)
    EXPECT_THROW(ModelDescription::fromJson(foundation::parseJson(text)), foundation::JsonError) << text;
}
