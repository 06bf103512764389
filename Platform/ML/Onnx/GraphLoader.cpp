// Reading ONNX protobuf into Graph. Weights are moved out of the parsed message (raw_data strings change
// owner, no copy), and each tensor's proto is cleared as soon as it is converted, so loading holds about
// one copy of the weights at any time.

#include <fcntl.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <onnx/onnx_pb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>

#include "Platform/ML/Half.hpp"
#include "Platform/ML/ModelError.hpp"
#include "Platform/ML/Onnx/Graph.hpp"
#include "Platform/ML/Onnx/WireScan.hpp"

namespace ml::onnx {
namespace {

namespace fs = std::filesystem;

// "\"name\" <what>" built by appends (GCC 12 warns falsely on the operator+ chain at -O3).
std::string fileMessage(const fs::path& file, const char* what) {
  // Example: for "dir/m.onnx" and "cannot be read" the text is "\"m.onnx\" cannot be read". Only
  // the file name goes into the message, never its folder.
  std::string text(1, '"');
  text.append(file.filename().string()).append("\" ").append(what);
  return text;
}

// Every load error goes through here as invalidModel, with the model name quoted and a closing
// full stop. [[noreturn]] lets callers use it where a value would otherwise be needed, as in the
// catch of takeTensor.
[[noreturn]] void fail(const std::string& model, const std::string& what) {
  throw ModelError(ModelError::Case::invalidModel, "The model \"" + model + "\" is invalid: " + what + ".");
}

// The cast keeps any code, known or not; knownElementType then tells them apart by a zero byte
// size.
ElementType elementTypeOf(int code) {
  return static_cast<ElementType>(code);
}

bool knownElementType(ElementType t) {
  return elementByteSize(t) != 0;
}

// An offset or length of the external data entries: decimal digits only (-2 marks anything else).
std::int64_t externalNumber(const std::string& text) {
  // The 18-digit cap keeps std::stoll within int64 range, so it cannot throw. For example, "4096"
  // gives 4096, while "", "-1" or "0x10" give -2, which readExternal rejects because it lies below
  // the -1 that means unset.
  if (text.empty() || text.size() > 18 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return -2;
  return std::stoll(text);
}

// Reads `length` bytes at `offset` of an external data file inside `base`.
thread_local std::vector<std::string>* externalFilesSeen = nullptr;

std::shared_ptr<Buffer> readExternal(const ::onnx::TensorProto& proto, const fs::path& base,
                                     std::size_t expected, const std::string& model) {
  std::string location;
  // A length of -1 means the entry was absent and the data runs to the end of the file; an absent
  // offset starts at 0.
  std::int64_t offset = 0, length = -1;
  for (auto& entry : proto.external_data()) {
    if (entry.key() == "location")
      location = entry.value();
    else if (entry.key() == "offset")
      offset = externalNumber(entry.value());
    else if (entry.key() == "length")
      length = externalNumber(entry.value());
  }
  if (offset < -1 || length < -1)
    fail(model, "the external data of \"" + proto.name() + "\" has an invalid offset or length");
  const fs::path relative(location);
  if (location.empty() || relative.is_absolute())
    fail(model, "initializer \"" + proto.name() + "\" has an invalid external data location");
  // Any ".." component anywhere in the path is refused, as are absolute paths, so the file stays
  // under base.
  for (auto& part : relative)
    if (part == "..") fail(model, "initializer \"" + proto.name() + "\" points outside the model folder");
  const fs::path file = base / relative;
  if (externalFilesSeen &&
      std::find(externalFilesSeen->begin(), externalFilesSeen->end(), location) == externalFilesSeen->end())
    externalFilesSeen->push_back(location);
  std::ifstream in(file, std::ios::binary);
  if (!in) fail(model, "the external data file \"" + location + "\" of \"" + proto.name() + "\" is missing");
  in.seekg(0, std::ios::end);
  const std::int64_t size = in.tellg();
  // Worked: a 1000-byte file with offset 200 and no length gives 800, which must then equal
  // expected. An offset past the end, or a length beyond size - offset, fails before anything is
  // allocated.
  if (length < 0) length = size - offset;
  if (offset < 0 || length < 0 || offset > size || length > size - offset ||
      static_cast<std::size_t>(length) != expected)
    fail(model, "the external data of \"" + proto.name() + "\" does not match its shape");
  // The buffer is sized from the shape, not from the file; the check above makes the two equal.
  auto buffer = Buffer::allocate(expected);
  in.seekg(offset);
  in.read(static_cast<char*>(buffer->data()), static_cast<std::streamsize>(expected));
  if (!in) fail(model, "the external data of \"" + proto.name() + "\" could not be read");
  return buffer;
}

template <class Dst, class Field>
void copyField(const Field& field, Tensor& t) {
  Dst* out = t.data<Dst>();
  for (int i = 0; i < field.size(); ++i) out[i] = static_cast<Dst>(field.Get(i));
}

// Converts and empties a TensorProto. `rawData`, when given, holds the tensor's raw_data read from the file
// directly (the proto itself then has none).
Tensor takeTensor(::onnx::TensorProto& proto, const fs::path& base, const std::string& model,
                  std::shared_ptr<Buffer> rawData = nullptr) {
  const ElementType type = elementTypeOf(proto.data_type());
  if (!knownElementType(type))
    throw ModelError(ModelError::Case::unsupportedOperator,
                     "The model \"" + model + "\" uses the unsupported element type " +
                         elementTypeName(type) + " (tensor \"" + proto.name() + "\").");
  Shape shape(proto.dims().begin(), proto.dims().end());
  for (auto d : shape)
    if (d < 0) fail(model, "tensor \"" + proto.name() + "\" has a negative dimension");
  std::int64_t count;
  try {
    count = shapeCount(shape);
  } catch (const KernelError&) {
    fail(model, "tensor \"" + proto.name() + "\" is too large");
  }
  // Guards the multiply below: count times the element size must fit in int64. For example, a
  // float32 count above about 2.3e18 fails here rather than wrapping.
  if (static_cast<std::uint64_t>(count) > std::numeric_limits<std::int64_t>::max() / elementByteSize(type))
    fail(model, "tensor \"" + proto.name() + "\" is too large");
  const std::size_t bytes = static_cast<std::size_t>(count) * elementByteSize(type);
  // Sources are tried in order: the external file, then the buffer the caller read, then raw_data,
  // then the typed repeated fields. Each path clears the proto before returning, so only the
  // tensor holds the bytes.
  if (proto.data_location() == ::onnx::TensorProto::EXTERNAL) {
    auto buffer = readExternal(proto, base, bytes, model);
    proto.Clear();
    return Tensor(type, shape, buffer);
  }
  if (rawData) {
    if (rawData->bytes() != bytes)
      fail(model, "tensor \"" + proto.name() + "\" holds " + std::to_string(rawData->bytes()) +
                      " bytes for shape " + shapeString(shape) + " of " + elementTypeName(type));
    proto.Clear();
    return Tensor(type, shape, std::move(rawData));
  }
  if (proto.has_raw_data()) {
    if (proto.raw_data().size() != bytes)
      fail(model, "tensor \"" + proto.name() + "\" holds " + std::to_string(proto.raw_data().size()) +
                      " bytes for shape " + shapeString(shape) + " of " + elementTypeName(type));
    // release_raw_data hands the string over and leaves the proto without it, so the weight bytes
    // change owner instead of being copied.
    std::shared_ptr<std::string> raw(proto.release_raw_data());
    // Keep kernels on aligned data for the common vector widths; std::string storage is malloc'ed (16-byte).
    auto buffer = Buffer::adopt(raw->data(), raw->size(), raw);
    proto.Clear();
    return Tensor(type, shape, buffer);
  }
  // Check the value count before allocating: a declared shape alone must not reserve memory the file lacks.
  const int stored = [&] {
    // uint32 shares uint64_data, and int16, uint16, int8, uint8, bool, float16 and bfloat16 all
    // sit in int32_data, which the default branch covers; copyField narrows each value with
    // static_cast.
    switch (type) {
      case ElementType::float32:
        return proto.float_data_size();
      case ElementType::float64:
        return proto.double_data_size();
      case ElementType::int64:
        return proto.int64_data_size();
      case ElementType::uint64:
      case ElementType::uint32:
        return proto.uint64_data_size();
      default:
        return proto.int32_data_size();
    }
  }();
  if (stored != count)
    fail(model, "tensor \"" + proto.name() + "\" holds " + std::to_string(stored) + " values for shape " +
                    shapeString(shape));
  Tensor t = Tensor::zeros(type, shape);
  auto expectCount = [&](int n) {
    if (n != count)
      fail(model, "tensor \"" + proto.name() + "\" holds " + std::to_string(n) + " values for shape " +
                      shapeString(shape));
  };
  switch (type) {
    case ElementType::float32:
      expectCount(proto.float_data_size());
      copyField<float>(proto.float_data(), t);
      break;
    case ElementType::float64:
      expectCount(proto.double_data_size());
      copyField<double>(proto.double_data(), t);
      break;
    case ElementType::int64:
      expectCount(proto.int64_data_size());
      copyField<std::int64_t>(proto.int64_data(), t);
      break;
    case ElementType::uint64:
      expectCount(proto.uint64_data_size());
      copyField<std::uint64_t>(proto.uint64_data(), t);
      break;
    case ElementType::uint32:
      expectCount(proto.uint64_data_size());
      copyField<std::uint32_t>(proto.uint64_data(), t);
      break;
    case ElementType::int32:
      expectCount(proto.int32_data_size());
      copyField<std::int32_t>(proto.int32_data(), t);
      break;
    case ElementType::int16:
      expectCount(proto.int32_data_size());
      copyField<std::int16_t>(proto.int32_data(), t);
      break;
    case ElementType::uint16:
      expectCount(proto.int32_data_size());
      copyField<std::uint16_t>(proto.int32_data(), t);
      break;
    case ElementType::int8:
      expectCount(proto.int32_data_size());
      copyField<std::int8_t>(proto.int32_data(), t);
      break;
    case ElementType::uint8:
      expectCount(proto.int32_data_size());
      copyField<std::uint8_t>(proto.int32_data(), t);
      break;
    case ElementType::bool_:
      expectCount(proto.int32_data_size());
      copyField<std::uint8_t>(proto.int32_data(), t);
      break;
    case ElementType::float16:
    case ElementType::bfloat16:
      // Stored as the 16-bit patterns in int32_data.
      expectCount(proto.int32_data_size());
      copyField<std::uint16_t>(proto.int32_data(), t);
      break;
    default:
      // A known element type without a branch above ends here.
      fail(model, "tensor \"" + proto.name() + "\" has an unreadable type");
  }
  proto.Clear();
  return t;
}

ValueInfo valueInfoOf(const ::onnx::ValueInfoProto& v, std::vector<std::string>* names) {
  ValueInfo info;
  // A value without a tensor type keeps ValueInfo's defaults; nonTensorKind reports what it was
  // instead.
  if (!v.has_type() || !v.type().has_tensor_type()) return info;
  auto& tt = v.type().tensor_type();
  info.type = elementTypeOf(tt.elem_type());
  if (tt.has_shape()) {
    std::vector<std::int64_t> dims;
    for (auto& d : tt.shape().dim()) {
      // Symbolic or missing dimensions become -1. `names` gets one entry per dimension (the
      // dim_param or ""), so names[i] always pairs with dims[i].
      dims.push_back(d.has_dim_value() ? d.dim_value() : -1);
      if (names) names->push_back(d.has_dim_param() ? d.dim_param() : "");
    }
    info.shape = dims;
  }
  return info;
}

std::string nonTensorKind(const ::onnx::ValueInfoProto& v) {
  // Sub-graph outputs often leave their type out entirely: unknown, not a non-tensor.
  if (!v.has_type() || v.type().has_tensor_type() ||
      v.type().value_case() == ::onnx::TypeProto::VALUE_NOT_SET)
    return "";
  // An empty result means a tensor or an unknown type. Otherwise the first matching kind wins, and
  // any other set case is reported as "non-tensor".
  if (v.type().has_sequence_type()) return "sequence";
  if (v.type().has_map_type()) return "map";
  if (v.type().has_optional_type()) return "optional";
  if (v.type().has_sparse_tensor_type()) return "sparse tensor";
  return "non-tensor";
}

using Opsets = std::map<std::string, int, std::less<>>;
// Reads raw initializer data from the file (index -> buffer), when the model was read without it.
using RawReader = std::function<std::shared_ptr<Buffer>(std::size_t initializerIndex)>;
Graph convertBody(::onnx::GraphProto& graph, const Opsets& opsets, const fs::path& base,
                  const std::string& modelName, const RawReader& readRaw);

// Sub-graphs deeper than this are refused (a hostile file could nest them until the stack runs out).
constexpr int kMaxGraphNesting = 32;
// Kept per thread, so loads running on different threads each count their own depth.
thread_local int graphNesting = 0;

std::shared_ptr<const Graph> takeSubgraph(::onnx::GraphProto& proto, const Opsets& opsets,
                                          const fs::path& base, const std::string& model) {
  if (graphNesting >= kMaxGraphNesting) fail(model, "its sub-graphs are nested too deeply");
  ++graphNesting;
  // The guard decrements on every exit, including a throw from a nested conversion, so a failed
  // load leaves the count as it found it.
  struct Leave {
    ~Leave() { --graphNesting; }
  } leave;
  // Sub-graphs get no RawReader, so their initializers come from the proto itself or its external
  // data. They share the parent's opsets, base and external-file list.
  auto g = std::make_shared<Graph>(convertBody(proto, opsets, base, model, {}));
  g->opsets = opsets;
  return g;
}

Attribute takeAttribute(::onnx::AttributeProto& a, const Opsets& opsets, const fs::path& base,
                        const std::string& model) {
  Attribute out;
  using A = ::onnx::AttributeProto;
  switch (a.type()) {
    case A::FLOAT:
      out.type = Attribute::Type::float_;
      out.f = a.f();
      break;
    case A::INT:
      out.type = Attribute::Type::int_;
      out.i = a.i();
      break;
    case A::STRING:
      out.type = Attribute::Type::string;
      out.s = a.s();
      break;
    case A::TENSOR:
      out.type = Attribute::Type::tensor;
      // takeTensor empties the attribute's tensor proto in place.
      out.t = takeTensor(*a.mutable_t(), base, model);
      break;
    case A::FLOATS:
      out.type = Attribute::Type::floats;
      out.floats.assign(a.floats().begin(), a.floats().end());
      break;
    case A::INTS:
      out.type = Attribute::Type::ints;
      out.ints.assign(a.ints().begin(), a.ints().end());
      break;
    case A::STRINGS:
      out.type = Attribute::Type::strings;
      out.strings.assign(a.strings().begin(), a.strings().end());
      break;
    case A::GRAPH:
      out.type = Attribute::Type::graph;
      out.graph = takeSubgraph(*a.mutable_g(), opsets, base, model);
      break;
    case A::GRAPHS:
      out.type = Attribute::Type::graphs;
      for (auto& g : *a.mutable_graphs()) out.graphs.push_back(takeSubgraph(g, opsets, base, model));
      break;
    case A::TENSORS:
      out.type = Attribute::Type::tensors;
      break;
    default:
      // Older files leave `type` unset; infer it from the filled field.
      if (a.has_f()) {
        out.type = Attribute::Type::float_;
        out.f = a.f();
      } else if (a.has_i()) {
        out.type = Attribute::Type::int_;
        out.i = a.i();
      } else if (a.has_s()) {
        out.type = Attribute::Type::string;
        out.s = a.s();
      } else if (a.has_t()) {
        out.type = Attribute::Type::tensor;
        out.t = takeTensor(*a.mutable_t(), base, model);
      } else if (a.has_g()) {
        out.type = Attribute::Type::graph;
        out.graph = takeSubgraph(*a.mutable_g(), opsets, base, model);
      } else if (a.ints_size()) {
        out.type = Attribute::Type::ints;
        out.ints.assign(a.ints().begin(), a.ints().end());
      } else if (a.floats_size()) {
        out.type = Attribute::Type::floats;
        out.floats.assign(a.floats().begin(), a.floats().end());
      }
      // If no field is filled, `out` keeps Attribute's default type.
      break;
  }
  return out;
}

Graph convertBody(::onnx::GraphProto& graph, const Opsets& opsets, const fs::path& base,
                  const std::string& modelName, const RawReader& readRaw) {
  Graph g;
  g.opsets = opsets;
  g.name = graph.name();

  // readRaw is asked by position among this graph's initializers, so the index advances once per
  // initializer, whatever the reader returns.
  std::size_t initializerIndex = 0;
  for (auto& init : *graph.mutable_initializer()) {
    if (init.name().empty()) fail(modelName, "an initializer has no name");
    // The name is copied first because takeTensor clears the proto, name included.
    std::string name = init.name();
    Tensor t = takeTensor(init, base, modelName, readRaw ? readRaw(initializerIndex) : nullptr);
    ++initializerIndex;
    g.weightBytes += t.byteSize();
    // A later initializer with the same name replaces an earlier one, while weightBytes counts
    // both.
    g.initializers[name] = std::move(t);
  }
  // Drops the emptied initializer protos from the message.
  graph.clear_initializer();
  // Sparse initializers are refused only after the dense ones have been converted.
  for (auto& sparse : graph.sparse_initializer())
    throw ModelError(ModelError::Case::unsupportedOperator,
                     "The model \"" + modelName + "\" uses a sparse initializer (\"" +
                         sparse.values().name() + "\"), which is not supported.");

  for (auto& in : graph.input()) {
    if (g.initializers.count(in.name())) continue;  // an initializer listed as input (IR < 4): a constant
    GraphValue v;
    v.name = in.name();
    v.info = valueInfoOf(in, &v.dimensionNames);
    if (auto kind = nonTensorKind(in); !kind.empty()) g.nonTensorValues[v.name] = kind;
    g.inputs.push_back(std::move(v));
  }
  for (auto& out : graph.output()) {
    GraphValue v;
    v.name = out.name();
    v.info = valueInfoOf(out, &v.dimensionNames);
    if (auto kind = nonTensorKind(out); !kind.empty()) g.nonTensorValues[v.name] = kind;
    g.outputs.push_back(std::move(v));
  }
  for (auto& vi : graph.value_info()) g.valueInfo[vi.name()] = valueInfoOf(vi, nullptr);

  int index = 0;
  for (auto& n : *graph.mutable_node()) {
    NodeInfo node;
    node.opType = n.op_type();
    node.domain = n.domain() == "ai.onnx" ? "" : n.domain();
    // Worked: an unnamed Relu at index 2 is named "Relu#2"; index counts every node, named or not.
    node.name = n.name().empty() ? n.op_type() + "#" + std::to_string(index) : n.name();
    auto opset = opsets.find(node.domain);
    // A domain with no opset import gets version 1.
    node.opset = opset != opsets.end() ? opset->second : 1;
    node.inputs.assign(n.input().begin(), n.input().end());
    node.outputs.assign(n.output().begin(), n.output().end());
    for (auto& a : *n.mutable_attribute())
      node.attributes[a.name()] = takeAttribute(a, opsets, base, modelName);
    // Clearing the node after its attributes are taken frees its proto, tensors and sub-graphs
    // included, before the next node is read.
    n.Clear();
    g.nodes.push_back(std::move(node));
    ++index;
  }
  // Sub-graph weights are added after all nodes are converted; each sub-graph's weightBytes
  // already includes its own nested sub-graphs.
  for (auto& node : g.nodes)
    for (auto& [_, a] : node.attributes) {
      if (a.graph) g.weightBytes += a.graph->weightBytes;
      for (auto& sub : a.graphs) g.weightBytes += sub->weightBytes;
    }
  return g;
}

Graph convert(::onnx::ModelProto& model, const fs::path& base, const std::string& modelName,
              const RawReader& readRaw = {}) {
  std::vector<std::string> externalFiles;
  // The pointer is set for this conversion only. The Reset guard clears it on return or throw, so
  // later readExternal calls record nothing into a vector that is gone.
  externalFilesSeen = &externalFiles;
  struct Reset {
    ~Reset() { externalFilesSeen = nullptr; }
  } reset;
  Opsets opsets;
  for (auto& op : model.opset_import()) {
    std::string domain = op.domain() == "ai.onnx" ? "" : op.domain();
    // A domain imported twice keeps the last version.
    opsets[domain] = static_cast<int>(op.version());
  }
  if (model.opset_import_size() == 0) opsets[""] = 1;  // IR v2 files without imports
  if (!model.has_graph()) fail(modelName, "it has no graph");
  Graph g = convertBody(*model.mutable_graph(), opsets, base, modelName, readRaw);
  g.irVersion = model.ir_version();
  g.externalDataFiles = std::move(externalFiles);
  return g;
}

}  // namespace

Graph loadGraph(const fs::path& file, const std::string& modelName) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(modelName, fileMessage(file, "cannot be read"));
  // The descriptor must stay open through convert, since readRaw preads from it; Closer closes it
  // on every exit, throws included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) fail(modelName, fileMessage(file, "cannot be read"));
  // The message without its weights, then the weights straight from the file into their buffers.
  StrippedModel stripped;
  try {
    stripped = stripInitializerData(fd, static_cast<std::int64_t>(info.st_size));
  } catch (const std::exception&) {
    fail(modelName, fileMessage(file, "is truncated or corrupt"));
  }
  ::onnx::ModelProto model;
  {
    google::protobuf::io::ArrayInputStream stream(stripped.bytes.data(),
                                                  static_cast<int>(stripped.bytes.size()));
    google::protobuf::io::CodedInputStream coded(&stream);
    // Lifts protobuf's total-size limit to the largest int, the most an int-sized ArrayInputStream
    // can hold.
    coded.SetTotalBytesLimit(std::numeric_limits<int>::max());
    // ConsumedEntireMessage also treats as corrupt a parse that stopped on an end-group tag before
    // the end of the data.
    if (!model.ParseFromCodedStream(&coded) || !coded.ConsumedEntireMessage())
      fail(modelName, fileMessage(file, "is truncated or corrupt"));
  }
  // Swapping with an empty string frees the stripped message bytes, now that the parsed model
  // holds its own copy, before any weights are read.
  std::string().swap(stripped.bytes);
  const auto& locations = stripped.initializerData;
  const std::string unreadable = fileMessage(file, "cannot be read");
  RawReader readRaw = [&](std::size_t index) -> std::shared_ptr<Buffer> {
    // An index with no recorded location, or with a negative offset, yields nullptr; takeTensor
    // then reads the tensor from the proto's own fields.
    if (index >= locations.size() || locations[index].offset < 0) return nullptr;
    const auto length = static_cast<std::size_t>(locations[index].length);
    auto buffer = Buffer::allocate(length);
    std::size_t done = 0;
    // pread may return fewer bytes than asked, so the loop resumes at `done`. Zero (end of file)
    // or an error fails the load.
    while (done < length) {
      const ssize_t r =
          ::pread(fd, static_cast<char*>(buffer->data()) + done, length - done,
                  static_cast<off_t>(locations[index].offset + static_cast<std::int64_t>(done)));
      if (r <= 0) fail(modelName, unreadable);
      done += static_cast<std::size_t>(r);
    }
    return buffer;
  };
  // External data locations resolve against the model's folder.
  return convert(model, file.parent_path(), modelName, readRaw);
}

Tensor parseTensor(std::string_view bytes, std::string* name) {
  ::onnx::TensorProto proto;
  if (!proto.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    fail("tensor", "the data is not a tensor");
  // The name is read before takeTensor clears the proto.
  if (name) *name = proto.name();
  // With an empty base, external data locations resolve against the current directory.
  return takeTensor(proto, {}, "tensor");
}

Graph parseGraph(std::string_view bytes, const fs::path& baseDirectory, const std::string& modelName) {
  ::onnx::ModelProto model;
  google::protobuf::io::ArrayInputStream stream(bytes.data(), static_cast<int>(bytes.size()));
  google::protobuf::io::CodedInputStream coded(&stream);
  coded.SetTotalBytesLimit(std::numeric_limits<int>::max());
  if (!model.ParseFromCodedStream(&coded) || !coded.ConsumedEntireMessage())
    fail(modelName, "the ONNX data is truncated or corrupt");
  // Without a RawReader, every weight comes from the parsed message or its external files.
  return convert(model, baseDirectory, modelName);
}

}  // namespace ml::onnx
