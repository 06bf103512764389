#pragma once
// Reads an ONNX file's protobuf structure without its weights: every graph initializer's raw_data field is
// left out of the returned message bytes and reported as a (file offset, length) instead, so the weights
// can be read once, straight into their final buffers. (Letting protobuf parse them would hold them twice
// at some point: its growing strings for big fields, or the whole file next to the parsed copy.)

#include <cstdint>
#include <string>
#include <vector>

namespace ml::onnx {

struct RawDataLocation {
  std::int64_t offset = -1;  // -1: the initializer had no raw_data
  std::int64_t length = 0;
};

struct StrippedModel {
  std::string bytes;                             // the ModelProto without initializer raw_data
  std::vector<RawDataLocation> initializerData;  // per graph initializer, in file order
};

// Throws std::runtime_error("...") when the file is not well-formed protobuf.
StrippedModel stripInitializerData(int fd, std::int64_t fileSize);

}  // namespace ml::onnx
